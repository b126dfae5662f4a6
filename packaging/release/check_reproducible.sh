#!/bin/sh
# Makes the release twice from the checked-out commit and fails unless both
# give the same bytes: the first here into DIST (default dist), the second
# from nothing and from the first one's build-info alone (its commit, time,
# curl source and CA versions; check_record.sh first checks that every
# build dependency it records is installed at its version), in a fresh
# clone at another path (build-reproducible/clone) with another umask, time
# zone and locale, into that clone's dist; then
# compares their SHA256SUMS, naming each file that differs. The first is
# signed with a throwaway key in a temporary GNUPGHOME, and the signature
# checked as README tells users to. Then checks the artifacts themselves:
# each tarball (packaging/tarball/tarball_test.sh) and each RPM
# (packaging/rpm/rpm_test.sh).
#
# The clone holds the commit, not the working tree: uncommitted changes
# make it refuse.
#
# Usage: packaging/release/check_reproducible.sh [DIST]   (RELEASE_ARCHES as for make release)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
dist=${1:-dist}
second=build-reproducible

fail() {
  echo "check_reproducible: $*" >&2
  exit 1
}
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  fail "the working tree differs from the commit, which the second build clones: commit first"
head=$(git rev-parse HEAD)

gnupg=$(mktemp -d "${TMPDIR:-/tmp}/tokenkeeper-gnupg-XXXXXX")
trap 'gpgconf --homedir "$gnupg" --kill all 2>/dev/null; rm -rf "$gnupg"' EXIT
GNUPGHOME=$gnupg gpg --batch --quiet --passphrase '' --quick-generate-key \
  "tokenkeeper release check <release-check@localhost>" ed25519 sign 1d 2>/dev/null
key=$(GNUPGHOME=$gnupg gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
GNUPGHOME=$gnupg make --no-print-directory release DIST="$dist" SIGN_KEY="$key"

# The second run takes what it builds from the record the first shipped.
inputs=$(packaging/release/check_record.sh "$dist/build-info") ||
  fail "this machine cannot make the release again from $dist/build-info"
# shellcheck disable=SC2086 # four words
set -- $inputs
[ "$1" = "$head" ] || fail "$dist/build-info records the commit $1, not $head"

# Another path, umask, time zone and locale than the first run's.
rm -rf "$second"
mkdir -p "$second"
git clone --quiet --no-hardlinks "$root" "$second/clone"
git -C "$second/clone" checkout --quiet --detach "$1"
# The clone sees the same origin as this checkout, which the image's source
# label comes from.
if origin=$(git config --get remote.origin.url); then
  git -C "$second/clone" remote set-url origin "$origin"
else
  git -C "$second/clone" remote remove origin
fi
umask_now=$(umask)
case "$umask_now" in *0002) other_umask=0027 ;; *) other_umask=0002 ;; esac
case "${TZ:-}" in Pacific/Kiritimati) other_tz=America/St_Johns ;; *) other_tz=Pacific/Kiritimati ;; esac
case "${LANG:-}" in C.UTF-8) other_lang=POSIX ;; *) other_lang=C.UTF-8 ;; esac
echo "check_reproducible: the second release in $second/clone, umask $other_umask (was $umask_now), TZ=$other_tz, LANG=$other_lang" >&2
(
  cd "$second/clone"
  umask "$other_umask"
  unset LC_ALL LC_CTYPE LC_MESSAGES LC_COLLATE LC_TIME LANGUAGE
  TZ=$other_tz LANG=$other_lang SOURCE_DATE_EPOCH=$2 CURL_SOURCE_VERSION=$3 IMAGE_CA_VERSION=$4 \
    make --no-print-directory release DIST=dist SIGN_KEY=
) || fail "the release in the fresh clone failed"

if ! cmp -s "$dist/SHA256SUMS" "$second/clone/dist/SHA256SUMS"; then
  echo "check_reproducible: two release runs differ:" >&2
  diff "$dist/SHA256SUMS" "$second/clone/dist/SHA256SUMS" >&2 || true
  exit 1
fi
[ ! -e "$second/clone/dist/SHA256SUMS.asc" ] || fail "a release without SIGN_KEY holds a signature"
# What README tells users to run, in this order.
(
  cd "$dist"
  GNUPGHOME=$gnupg gpg --batch --verify SHA256SUMS.asc SHA256SUMS 2>"$gnupg/verify.log" ||
    fail "gpg --verify SHA256SUMS.asc SHA256SUMS: $(cat "$gnupg/verify.log")"
  sha256sum --quiet -c SHA256SUMS || fail "$dist/SHA256SUMS does not match its files"
)
echo "check_reproducible: two runs, identical SHA256SUMS ($(wc -l <"$dist/SHA256SUMS") files), signed and verified" >&2

for tarball in "$dist"/*.tar.gz; do
  packaging/tarball/tarball_test.sh "$tarball"
done
for rpm in "$dist"/*.rpm; do
  packaging/rpm/rpm_test.sh "$rpm" "$second/rpm-test"
done
