#!/bin/sh
# Builds the Debian package with dpkg-buildpackage (debhelper: Depends from
# the libraries the binary links, the units' and the sysusers entry's
# maintainer scripts generated). It links Debian's shared libcurl and
# OpenSSL, so that their security updates reach it without a rebuild.
#
# The source is copied into BUILD_DIR/src first, since dpkg-buildpackage
# writes its results beside the source tree: everything stays in
# BUILD_DIR. debian/ is made there from packaging/deb/debian, with the
# texts of packaging/about filled in and a changelog entry for the
# project's version dated SOURCE_DATE_EPOCH (by default the commit's time):
# the facts stay in one place, and the checkout's root holds no debian/ of
# its own for a distribution's packaging to trip over. Prints the package's
# path on standard output.
#   packaging/deb/package.sh [BUILD_DIR]   (default build-deb)
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/packaging/about.sh"
BUILD=${1:-build-deb}
case "$BUILD" in /*) ;; *) BUILD="$root/$BUILD" ;; esac
: "${SOURCE_DATE_EPOCH:=$(git -C "$root" log -1 --no-show-signature --format=%ct)}"
export SOURCE_DATE_EPOCH

rm -rf "$BUILD/src"
rm -f "$BUILD"/tokenkeeper_* "$BUILD"/tokenkeeper-dbgsym_*
mkdir -p "$BUILD/src"
# The files of the checkout, committed or not, without ignored ones (build
# directories among them); the builder's own excludes file plays no part.
(cd "$root" && git -c core.excludesFile=/dev/null ls-files -z -co --exclude-standard | tar -cf - --null --no-recursion -T -) |
  tar -xf - -C "$BUILD/src"
# Every source file at SOURCE_DATE_EPOCH: files installed as they are keep
# their time, which is otherwise the checkout's (dpkg clamps only newer ones).
find "$BUILD/src" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

debian="$BUILD/src/debian"
cp -R "$root/packaging/deb/debian" "$debian"
# The long description as control wants it: folded, each line indented.
long=$(printf '%s\n' "$DESCRIPTION" | fold -s -w 72 | sed 's/ *$//; s/^/ /')
for f in control copyright; do
  awk -v summary="$SUMMARY" -v long="$long" -v maintainer="$MAINTAINER" -v homepage="$HOMEPAGE" '
    { gsub(/@SUMMARY@/, summary); gsub(/@MAINTAINER@/, maintainer); gsub(/@HOMEPAGE@/, homepage) }
    /^@DESCRIPTION@$/ { print long; next }
    { print }' "$debian/$f.in" >"$debian/$f"
  rm "$debian/$f.in"
done
{
  printf 'tokenkeeper (%s) unstable; urgency=medium\n\n  * Release %s.\n\n' "$VERSION" "$VERSION"
  printf ' -- %s  %s\n' "$MAINTAINER" "$(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")"
} >"$debian/changelog"

export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=${JOBS:-$(nproc)}"
(cd "$BUILD/src" && dpkg-buildpackage -b -us -uc) >&2
ls "$BUILD"/tokenkeeper_*.deb
