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
# Also fails unless BINARY, and the COMPONENTs linked into it when given,
# show the hardening of cmake/hardening.cmake, as far as it leaves a trace:
#   - BINARY is a position-independent executable (ELF type DYN, PIE in
#     FLAGS_1), has a GNU_RELRO segment (-z relro) and is bound at start-up
#     (BIND_NOW, -z now);
#   - each COMPONENT, one or more archives or object files joined with ":"
#     (the service's archives, libcurl's), references at least one
#     fortified __*_chk function (_FORTIFY_SOURCE; code that calls none of
#     the C library's checked functions has none, so a component's files
#     are taken together); each of its files references __stack_chk_fail
#     (-fstack-protector-strong); and each object in them carries the
#     property note of -fcf-protection (x86 feature IBT, SHSTK) on amd64 or
#     of -mbranch-protection=standard (AArch64 feature BTI, PAC) on arm64.
# The components are what proves the compiler's part: the binary's own
# references could come from Debian's static OpenSSL alone, and the linker
# drops the property notes unless every object has them, which glibc's
# start files do not. Stack clash protection leaves no trace and is not
# checked.
#
# Usage: packaging/lean/check_binary.sh BINARY [COMPONENT...]
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
bin=$1
shift
floor=2.34
export LC_ALL=C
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

# The hardening.
refuse() {
  echo "check_binary: $*" >&2
  status=1
}
readelf -h "$bin" | grep -Eq '^ *Type: +DYN' || refuse "$bin is not position-independent (ELF type not DYN): link with -pie"
dynamic=$(readelf -d "$bin")
printf '%s\n' "$dynamic" | grep -Eq '\(FLAGS_1\).* PIE' || refuse "$bin is not a PIE (no PIE in FLAGS_1): link with -pie"
printf '%s\n' "$dynamic" | grep -Eq '\(FLAGS\).* BIND_NOW|\(FLAGS_1\).* NOW' ||
  refuse "$bin is bound lazily (no BIND_NOW): link with -Wl,-z,now"
readelf -lW "$bin" | grep -q '^ *GNU_RELRO ' || refuse "$bin has no GNU_RELRO segment: link with -Wl,-z,relro"
case "$(readelf -h "$bin" | sed -n 's/^ *Machine: *//p')" in
  *X86-64*) feature="x86 feature: IBT, SHSTK" flag=-fcf-protection ;;
  AArch64) feature="AArch64 feature: BTI, PAC" flag=-mbranch-protection=standard ;;
  *) feature="" flag="" ;;
esac
# check_files COMPONENT FILE...: the files of one component.
check_files() {
  component=$1
  shift
  fortified=""
  for object in "$@"; do
    symbols=$(nm "$object" 2>/dev/null) || { refuse "nm cannot read $object"; continue; }
    printf '%s\n' "$symbols" | grep -Eq ' U __stack_chk_fail$' ||
      refuse "$object references no __stack_chk_fail: compile with -fstack-protector-strong"
    ! printf '%s\n' "$symbols" | grep -Ev ' U __stack_chk_fail$' | grep -Eq ' U __[a-z0-9_]+_chk$' || fortified=yes
    [ -n "$feature" ] || continue
    # readelf names each member of an archive ("File: A(M)"), an object
    # file not at all; the members without the note are those it names
    # with no property line after.
    unmarked=$(readelf -nW "$object" | awk -v want="$feature" -v one="$object" '
      BEGIN { name = one }
      /^File: / { if (name != one && !seen) print name; name = substr($0, 7); seen = 0; next }
      index($0, "Properties: " want) { seen = 1 }
      END { if (!seen) print name }')
    [ -z "$unmarked" ] ||
      refuse "$(printf '%s\n' "$unmarked" | head -n 1) has no \"$feature\" note: compile with $flag"
  done
  [ -n "$fortified" ] ||
    refuse "$component references no fortified __*_chk function: compile with -D_FORTIFY_SOURCE=3 and optimization"
}
# The loop's list is expanded once: setting the arguments inside is safe.
count=$#
for component in "$@"; do
  old_ifs=$IFS
  IFS=:
  # shellcheck disable=SC2086 # the files are joined with ":"
  set -- $component
  IFS=$old_ifs
  check_files "$component" "$@"
done
[ $status -ne 0 ] || echo "check_binary: $bin: glibc libraries only, newest version GLIBC_${newest:-none} (floor GLIBC_$floor); PIE, full RELRO$([ "$count" -eq 0 ] || echo "; the stack protector, fortified calls${feature:+ and \"$feature\"} in each component ($count)")" >&2
exit $status
