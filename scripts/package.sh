#!/bin/sh
# Builds the Debian package from debian/ with dpkg-buildpackage (debhelper:
# Depends from the libraries the binary links, the unit's and the sysusers
# entry's maintainer scripts generated). The source is copied into
# BUILD_DIR/src first, since dpkg-buildpackage writes its results beside the
# source tree: everything stays in BUILD_DIR. Prints the package's path on
# standard output.
#   scripts/package.sh [BUILD_DIR]   (default build-deb)
# DEB_VERSION=V gives the package version V with a changelog entry of its
# own, e.g. to test an upgrade to a rebuilt package.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build-deb}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac

rm -rf "$BUILD/src"
rm -f "$BUILD"/tokenkeeper_* "$BUILD"/tokenkeeper-dbgsym_*
mkdir -p "$BUILD/src"
# The files of the checkout, committed or not, without ignored ones (build
# directories among them).
(cd "$ROOT" && git ls-files -z -co --exclude-standard | xargs -0 tar -cf - --no-recursion) |
  tar -xf - -C "$BUILD/src"

if [ -n "${DEB_VERSION:-}" ]; then
  log="$BUILD/src/debian/changelog"
  maintainer=$(sed -n 's/^ -- \(.*>\)  .*/\1/p' "$log" | head -n 1)
  {
    printf 'tokenkeeper (%s) unstable; urgency=medium\n\n  * Rebuild as %s.\n\n' "$DEB_VERSION" "$DEB_VERSION"
    printf ' -- %s  %s\n\n' "$maintainer" "$(date -R)"
    cat "$log"
  } >"$log.new"
  mv "$log.new" "$log"
fi

export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=${JOBS:-$(nproc)}"
(cd "$BUILD/src" && dpkg-buildpackage -b -us -uc) >&2
ls "$BUILD"/tokenkeeper_*.deb
