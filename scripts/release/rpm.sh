#!/bin/sh
# Builds the RPM of one architecture's lean build in OUT: stages it with the
# /usr prefix (stage.sh), then packs it with CPack's RPM generator
# (deploy/rpm). Its time stamps come from SOURCE_DATE_EPOCH, by default the
# time of the checked-out commit, so that a rebuild gives the same bytes.
# Prints the RPM's path on standard output.
#
# Usage: scripts/release/rpm.sh LEAN_BUILD ARCH OUT   (ARCH: amd64 or arm64)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
lean=$1
arch=$2
out=$3
case "$arch" in
  amd64) rpm_arch=x86_64 ;;
  arm64) rpm_arch=aarch64 ;;
  *) echo "rpm: unknown architecture $arch" >&2; exit 2 ;;
esac
mkdir -p "$out"
out=$(cd "$out" && pwd)
: "${SOURCE_DATE_EPOCH:=$(git -C "$root" log -1 --format=%ct)}"
export SOURCE_DATE_EPOCH
version=$(sed -n 's/^project(tokenkeeper VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

rm -rf "$out/staging" "$out/build"
"$root/scripts/release/stage.sh" "$lean" "$arch" /usr "$out/staging"
cmake -S "$root/deploy/rpm" -B "$out/build" -DTOKENKEEPER_STAGING="$out/staging" \
  -DTOKENKEEPER_VERSION="$version" -DTOKENKEEPER_RPM_ARCH="$rpm_arch" >&2
rm -f "$out"/*.rpm
(cd "$out/build" && cpack -G RPM -B "$out/build/cpack" >&2)
rpm="$out/tokenkeeper-$version-1.$rpm_arch.rpm"
mv "$out/build/cpack/$(basename "$rpm")" "$rpm"
echo "$rpm"
