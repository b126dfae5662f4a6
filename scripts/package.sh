#!/bin/sh
# Builds the Debian package: the service alone (no tests), installed under
# /usr, packed by CPack with Depends computed by dpkg-shlibdeps. Prints the
# package's path on standard output.
#   scripts/package.sh [BUILD_DIR]   (default build-deb)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build-deb}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
JOBS=${JOBS:-$(nproc)}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr -DTOKENKEEPER_TESTS=OFF >&2
cmake --build "$BUILD" -j "$JOBS" >&2
rm -f "$BUILD"/tokenkeeper_*.deb
(cd "$BUILD" && cpack -G DEB >&2)
ls "$BUILD"/tokenkeeper_*.deb
