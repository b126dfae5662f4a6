#!/bin/sh
# Packs one architecture's lean build as OUT/tokenkeeper-VERSION-linux-ARCH.tar.gz:
# one folder of that name holding the tree that belongs under /usr/local
# (stage.sh with the /usr/local prefix and --token-ready): bin/tokenkeeper,
# bin/token-ready, the manual page, the systemd unit naming
# /usr/local/bin/tokenkeeper, the sysusers.d entry, and under
# share/doc/tokenkeeper/ the LICENSE, build-info and the linked
# components' licences. The same bytes on every build: members sorted by
# name, owner and group 0, every time SOURCE_DATE_EPOCH (by default the
# checked-out commit's), gzip without a name or time. Prints the tarball's
# path on standard output.
#
# Usage: scripts/release/tarball.sh LEAN_BUILD ARCH OUT   (ARCH: amd64 or arm64)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
lean=$1
arch=$2
out=$3
mkdir -p "$out"
out=$(cd "$out" && pwd)
: "${SOURCE_DATE_EPOCH:=$(git -C "$root" log -1 --format=%ct)}"
export SOURCE_DATE_EPOCH
version=$(sed -n 's/^project(tokenkeeper VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
name="tokenkeeper-$version-linux-$arch"

work="$out/$name.staging"
rm -rf "$work"
mkdir -p "$work"
"$root/scripts/release/stage.sh" --token-ready "$lean" "$arch" /usr/local "$work/$name"
tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
  --mtime="@$SOURCE_DATE_EPOCH" -C "$work" "$name" | gzip -9 -n >"$out/$name.tar.gz.tmp"
mv "$out/$name.tar.gz.tmp" "$out/$name.tar.gz"
rm -rf "$work"
echo "$out/$name.tar.gz"
