#!/bin/sh
# Writes WRAPPER, a program that runs BINARY, an arm64 executable, under
# qemu-aarch64-static with SYSROOT (default /, where Debian's multiarch
# libc6:arm64 puts the arm64 loader and libraries) as qemu's -L prefix,
# keeping argv[0] (qemu_exec.c). TOKENKEEPER_BINARY=WRAPPER makes the
# end-to-end tests and the demo run BINARY as if it were native.
#
# Usage: packaging/lean/qemu_wrapper.sh BINARY WRAPPER [SYSROOT]
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "$1")
wrapper=$2
sysroot=${3:-/}
qemu=/usr/bin/qemu-aarch64-static
[ -x "$qemu" ] || { echo "qemu_wrapper: no $qemu (./scripts/install-deps.sh cross)" >&2; exit 1; }
cc -O2 -Wall -Wextra -Werror -o "$wrapper" \
  -DQEMU="\"$qemu\"" -DSYSROOT="\"$sysroot\"" -DTARGET="\"$bin\"" "$here/qemu_exec.c"
