#!/bin/sh
# Packs one architecture's staged lean build as
# OUT/tokenkeeper-VERSION-linux-ARCH.tar.gz: one folder of that name holding
# the tree that belongs under /usr/local, which is LEAN_BUILD/staged
# (packaging/lean/stage.sh) with the units' ExecStart naming
# /usr/local/bin/tokenkeeper. The same bytes on every build: members sorted
# by name, owner and group 0, every time SOURCE_DATE_EPOCH (by default the
# checked-out commit's), gzip without a name or time. Prints the tarball's
# path on standard output.
#
# Usage: packaging/tarball/tarball.sh LEAN_BUILD ARCH OUT   (ARCH: amd64 or arm64)
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/packaging/about.sh"
. "$root/packaging/lean/staged.sh"
lean=$1
arch=$2
out=$3
staged=$(staged_tree tarball "$lean" "$arch")
mkdir -p "$out"
out=$(cd "$out" && pwd)
: "${SOURCE_DATE_EPOCH:=$(git -C "$root" log -1 --no-show-signature --format=%ct)}"
export SOURCE_DATE_EPOCH
name="tokenkeeper-$VERSION-linux-$arch"

work="$out/$name.staging"
rm -rf "$work"
mkdir -p "$work"
cp -a "$staged" "$work/$name"
# The service's unit and template start the program; the reload units run
# systemctl and must not name it.
units="$work/$name/lib/systemd/system"
for unit in "$units/tokenkeeper.service" "$units/tokenkeeper@.service"; do
  sed -i 's|^ExecStart=/usr/bin/tokenkeeper$|ExecStart=/usr/local/bin/tokenkeeper|' "$unit"
  grep -qx "ExecStart=/usr/local/bin/tokenkeeper" "$unit" || { echo "tarball: $unit has no ExecStart to adjust" >&2; exit 1; }
done
! grep -l "/usr/bin/tokenkeeper" "$units"/* || { echo "tarball: the units above still name /usr/bin/tokenkeeper" >&2; exit 1; }
for unit in "$units"/*; do touch -d "@$SOURCE_DATE_EPOCH" "$unit"; done
tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
  --mtime="@$SOURCE_DATE_EPOCH" -C "$work" "$name" | gzip -9 -n >"$out/$name.tar.gz.tmp"
mv "$out/$name.tar.gz.tmp" "$out/$name.tar.gz"
rm -rf "$work"
echo "$out/$name.tar.gz"
