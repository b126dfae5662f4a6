#!/bin/sh
# Fails unless BINARY's dynamic dependencies are glibc's own libraries alone
# (libc, libm, libpthread, libdl, librt and the dynamic loader).
# Usage: scripts/lean/check_binary.sh BINARY
set -eu
bin=$1
needed=$(objdump -p "$bin" | awk '$1 == "NEEDED" { print $2 }')
status=0
for lib in $needed; do
  case "$lib" in
    libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | ld-linux*.so.*) ;;
    *) echo "check_binary: $bin needs $lib" >&2; status=1 ;;
  esac
done
[ -n "$needed" ] || { echo "check_binary: $bin has no dynamic section" >&2; exit 1; }
exit $status
