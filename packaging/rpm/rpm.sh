#!/bin/sh
# Builds the RPM of one architecture's lean build in OUT from its staged
# tree (LEAN_BUILD/staged, packaging/lean/stage.sh), packed with CPack's RPM
# generator (packaging/rpm). Its time stamps come from SOURCE_DATE_EPOCH, by
# default the time of the checked-out commit, so that a rebuild gives the
# same bytes. Prints the RPM's path on standard output.
#
# Usage: packaging/rpm/rpm.sh LEAN_BUILD ARCH OUT   (ARCH: amd64 or arm64)
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/packaging/about.sh"
. "$root/packaging/lean/staged.sh"
lean=$1
arch=$2
out=$3
case "$arch" in
  amd64) rpm_arch=x86_64 ;;
  arm64) rpm_arch=aarch64 ;;
  *) echo "rpm: unknown architecture $arch" >&2; exit 2 ;;
esac
staged=$(staged_tree rpm "$lean" "$arch")
mkdir -p "$out"
out=$(cd "$out" && pwd)
: "${SOURCE_DATE_EPOCH:=$(git -C "$root" log -1 --no-show-signature --format=%ct)}"
export SOURCE_DATE_EPOCH

rm -rf "$out/build"
cmake -S "$root/packaging/rpm" -B "$out/build" -DTOKENKEEPER_STAGING="$staged" \
  -DTOKENKEEPER_VERSION="$VERSION" -DTOKENKEEPER_RPM_ARCH="$rpm_arch" >&2
rm -f "$out"/*.rpm
(cd "$out/build" && cpack -G RPM -B "$out/build/cpack" >&2)
rpm="$out/tokenkeeper-$VERSION-1.el9.$rpm_arch.rpm"
mv "$out/build/cpack/$(basename "$rpm")" "$rpm"
echo "$rpm"
