#!/bin/sh
# Stages what a release ships of one architecture's lean build into DEST,
# the tree as it lies under /usr once installed, from which the tarball,
# the RPM and the image are all made: bin/tokenkeeper and bin/token-ready
# (stripped), the manual pages, the systemd units (ExecStart naming
# /usr/bin/tokenkeeper), the sysusers.d entry, and under
# share/doc/tokenkeeper/ the settings example, the project's LICENSE, the
# build's build-info and the licences of everything the binary links in
# (licenses.sh). Modes are 0755 for directories and programs and 0644 for
# the rest, whatever the umask, and every time is SOURCE_DATE_EPOCH (by
# default the checked-out commit's), whatever the checkout's. Fails when
# the binary is not ARCH's. build.sh runs it once per build.
#
# Usage: packaging/lean/stage.sh LEAN_BUILD ARCH DEST
#   ARCH: amd64 or arm64; DEST must not exist yet.
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
lean=$1
arch=$2
dest=$3

case "$arch" in
  amd64) machine="x86-64" ;;
  arm64) machine="ARM aarch64" ;;
  *) echo "stage: unknown architecture $arch" >&2; exit 2 ;;
esac
bin="$lean/src/main/tokenkeeper"
[ -f "$bin" ] || { echo "stage: no $bin: build it with make lean" >&2; exit 1; }
file -b "$bin" | grep -q "$machine" ||
  { echo "stage: $bin is not an $arch binary: $(file -b "$bin")" >&2; exit 1; }
[ -f "$lean/build-info" ] || { echo "stage: no $lean/build-info: build with make lean" >&2; exit 1; }
: "${SOURCE_DATE_EPOCH:=$(git -C "$root" log -1 --no-show-signature --format=%ct)}"
[ ! -e "$dest" ] || { echo "stage: $dest exists" >&2; exit 1; }

umask 022
install_root="$dest.install"
rm -rf "$install_root"
DESTDIR="$install_root" cmake --install "$lean" --prefix /usr --strip >&2
mv "$install_root/usr" "$dest"
rm -rf "$install_root"

doc="$dest/share/doc/tokenkeeper"
cp "$root/LICENSE" "$doc/LICENSE"
cp "$lean/build-info" "$doc/build-info"
"$root/packaging/lean/licenses.sh" "$doc" "$arch" >&2

find "$dest" -type d -exec chmod 0755 {} +
find "$dest" -type f -exec chmod 0644 {} +
chmod 0755 "$dest/bin"/*
find "$dest" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
