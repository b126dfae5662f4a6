#!/bin/sh
# Stages what a release ships of one architecture's lean build into DEST,
# as it lies under PREFIX once installed: bin/tokenkeeper (stripped), the
# manual page, the systemd unit (its ExecStart naming PREFIX/bin/tokenkeeper)
# and the sysusers.d entry; under share/doc/tokenkeeper/ the project's
# LICENSE, the build's build-info and the licences of everything the binary
# links in (scripts/lean/licenses.sh). With --token-ready also
# bin/token-ready, the startup probe's program, built for ARCH. Modes are
# 0755 for directories and programs and 0644 for the rest, whatever the
# umask, and every time is SOURCE_DATE_EPOCH (by default the checked-out
# commit's), whatever the checkout's. Fails when the binary is not ARCH's.
#
# Usage: scripts/release/stage.sh [--token-ready] LEAN_BUILD ARCH PREFIX DEST
#   ARCH: amd64 or arm64; DEST must not exist yet.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
token_ready=no
if [ "$1" = --token-ready ]; then
  token_ready=yes
  shift
fi
lean=$1
arch=$2
prefix=$3
dest=$4

case "$arch" in
  amd64) triplet=x86_64-linux-gnu machine="x86-64" ;;
  arm64) triplet=aarch64-linux-gnu machine="ARM aarch64" ;;
  *) echo "stage: unknown architecture $arch" >&2; exit 2 ;;
esac
bin="$lean/src/main/tokenkeeper"
[ -f "$bin" ] || { echo "stage: no $bin: build it with make lean" >&2; exit 1; }
file -b "$bin" | grep -q "$machine" ||
  { echo "stage: $bin is not an $arch binary: $(file -b "$bin")" >&2; exit 1; }
[ -f "$lean/build-info" ] || { echo "stage: no $lean/build-info: build with make lean" >&2; exit 1; }
licenses="$root/scripts/lean/licenses.sh"
[ -x "$licenses" ] || { echo "stage: no $licenses, which gives the linked components' licences" >&2; exit 1; }
: "${SOURCE_DATE_EPOCH:=$(git -C "$root" log -1 --format=%ct)}"
[ ! -e "$dest" ] || { echo "stage: $dest exists" >&2; exit 1; }

umask 022
install_root="$dest.install"
rm -rf "$install_root"
# The lean build makes only the binary; the manual page is built here.
cmake --build "$lean" --target man_page >&2
DESTDIR="$install_root" cmake --install "$lean" --prefix "$prefix" --strip >&2
mv "$install_root$prefix" "$dest"
rm -rf "$install_root"

doc="$dest/share/doc/tokenkeeper"
mkdir -p "$doc"
cp "$root/LICENSE" "$doc/LICENSE"
cp "$lean/build-info" "$doc/build-info"
"$licenses" "$doc" "$arch" >&2

if [ "$token_ready" = yes ]; then
  "$triplet-gcc" -O2 -Wall -Wextra -Werror -s -o "$dest/bin/token-ready" "$root/deploy/image/token_ready.c"
fi

find "$dest" -type d -exec chmod 0755 {} +
find "$dest" -type f -exec chmod 0644 {} +
chmod 0755 "$dest/bin"/*
find "$dest" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
