#!/bin/sh
# Makes the release twice from the checked-out commit and fails unless both
# runs give the same bytes: the first into DIST (default dist), the second,
# after the binaries are relinked and with every artifact packed afresh,
# into build-reproducible/dist; then compares their SHA256SUMS, naming each
# file that differs. Then checks the artifacts themselves: each tarball
# (packaging/tarball/tarball_test.sh) and each RPM (packaging/rpm/rpm_test.sh).
#
# Usage: packaging/release/check_reproducible.sh [DIST]   (RELEASE_ARCHES as for make release)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
dist=${1:-dist}
second=build-reproducible

make --no-print-directory release DIST="$dist"
rm -rf "$second"
mkdir -p "$second"
# The second run links the binaries again, as a rebuild would.
rm -f build-lean/src/main/tokenkeeper build-lean-*/src/main/tokenkeeper build-deb/src/main/tokenkeeper
make --no-print-directory release DIST="$second/dist"

if ! cmp -s "$dist/SHA256SUMS" "$second/dist/SHA256SUMS"; then
  echo "check_reproducible: two release runs differ:" >&2
  diff "$dist/SHA256SUMS" "$second/dist/SHA256SUMS" >&2 || true
  exit 1
fi
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || { echo "check_reproducible: $dist/SHA256SUMS does not match its files" >&2; exit 1; }
echo "check_reproducible: two runs, identical SHA256SUMS ($(wc -l <"$dist/SHA256SUMS") files)" >&2

for tarball in "$dist"/*.tar.gz; do
  packaging/tarball/tarball_test.sh "$tarball"
done
for rpm in "$dist"/*.rpm; do
  packaging/rpm/rpm_test.sh "$rpm" "$second/rpm-test"
done
