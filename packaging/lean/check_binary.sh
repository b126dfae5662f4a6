#!/bin/sh
# Fails unless BINARY's dynamic dependencies are glibc's own libraries
# (libc, libm, libpthread, libdl, librt and the dynamic loader) and
# libgcc_s, which every glibc system has, and unless every version it asks
# of them is GLIBC_2.34 or older: the glibc of RHEL 9, the oldest base it is
# meant to start on (Ubuntu 22.04 has 2.35, Debian 12 2.36). The versions
# are read from `objdump -p`, whose version references also show
# GLIBC_ABI_DT_RELR (packed relative relocations), which `objdump -T` misses.
# Prints the newest reference. Works for a binary of any architecture.
#
# Usage: packaging/lean/check_binary.sh BINARY
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
bin=$1
floor=2.34
dump=$(objdump -p "$bin")
needed=$(printf '%s\n' "$dump" | awk '$1 == "NEEDED" { print $2 }')
[ -n "$needed" ] || { echo "check_binary: $bin has no dynamic section" >&2; exit 1; }
status=0
for lib in $needed; do
  case "$lib" in
    libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | ld-linux*.so.* | libgcc_s.so.1) ;;
    *) echo "check_binary: $bin needs $lib" >&2; status=1 ;;
  esac
done

# The "Version References" section lists, for each library, the versions
# the binary needs: lines of hash, flags, index and name.
refs=$(printf '%s\n' "$dump" | awk '
  /^Version References:/ { on = 1; next }
  on && /^[^ ]/ { on = 0 }
  on && NF == 4 && $1 ~ /^0x/ { print $4 }' | sort -u)
newest=""
for ref in $refs; do
  case "$ref" in
    GLIBC_[0-9]*)
      v=${ref#GLIBC_}
      if [ "$(printf '%s\n%s\n' "$v" "$floor" | sort -V | tail -n 1)" != "$floor" ]; then
        echo "check_binary: $bin needs $ref, newer than GLIBC_$floor" >&2
        status=1
      fi
      if [ -z "$newest" ] || [ "$(printf '%s\n%s\n' "$v" "$newest" | sort -V | tail -n 1)" = "$v" ]; then
        newest=$v
      fi
      ;;
    GCC_[0-9]*) ;;
    *) echo "check_binary: $bin needs $ref, which glibc $floor lacks" >&2; status=1 ;;
  esac
done
[ $status -ne 0 ] || echo "check_binary: $bin: glibc libraries only, newest version GLIBC_${newest:-none} (floor GLIBC_$floor)" >&2
exit $status
