#!/bin/sh
# Makes the release twice from the checked-out commit and fails unless both
# give the same bytes: the first here into DIST (default dist), the second
# from nothing and from the first one's build-info alone (its commit, time,
# curl source and CA versions; check_record.sh first checks that every
# build dependency it records is installed at its version), in a fresh
# clone at another path (build-reproducible/clone) with another umask, time
# zone, a translated locale (German) and another git origin (one with a
# token, which must show nowhere), into that clone's dist; then
# compares their SHA256SUMS, naming each file that differs. The first is
# signed with a throwaway key in a temporary GNUPGHOME, the sums and the
# RPMs (whose header and payload must still be the second run's bytes), and
# the signature checked with README's commands and the release's KEYS alone. Then checks the artifacts themselves:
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
# shellcheck source=packaging/readme_block.sh
. "$root/packaging/readme_block.sh"
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  fail "the working tree differs from the commit, which the second build clones: commit first"
head=$(git rev-parse HEAD)

gnupg=$(mktemp -d "${TMPDIR:-/tmp}/tokenkeeper-gnupg-XXXXXX")
trap 'gpgconf --homedir "$gnupg" --kill all 2>/dev/null; rm -rf "$gnupg"' EXIT
GNUPGHOME=$gnupg gpg --batch --quiet --passphrase '' --quick-generate-key \
  "tokenkeeper release check <release-check@localhost>" rsa3072 sign 1d 2>/dev/null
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
# The builder's own git settings stay out of the clone.
GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git clone --quiet --no-hardlinks "$root" "$second/clone"
GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C "$second/clone" checkout --quiet --detach "$1"
# Another origin than this checkout's, one with a CI job's token in it: the
# release takes nothing from it, and the token must show nowhere.
secret=glcbt-64RELEASETOKEN5e0c1d2b
git -C "$second/clone" remote set-url origin "https://gitlab-ci-token:$secret@git.example.org/team/tokenkeeper.git"
umask_now=$(umask)
case "$umask_now" in *0002) other_umask=0027 ;; *) other_umask=0002 ;; esac
case "${TZ:-}" in Pacific/Kiritimati) other_tz=America/St_Johns ;; *) other_tz=Pacific/Kiritimati ;; esac
# A translated locale, so that a script that reads a program's words
# without LC_ALL=C fails here: German, or French where this run's is German,
# compiled into a private LOCPATH (the machine need have neither installed);
# apt and binutils speak it.
case "${LC_ALL:-${LC_MESSAGES:-${LANG:-}}}" in de*) other_locale=fr_FR ;; *) other_locale=de_DE ;; esac
other_lang=$other_locale.UTF-8
locales="$root/$second/locale"
mkdir -p "$locales"
localedef -i "$other_locale" -f UTF-8 "$locales/$other_lang" ||
  fail "localedef cannot make $other_lang (scripts/install-deps.sh release installs the locales' sources)"
translated=$(LOCPATH=$locales LC_ALL=$other_lang apt-cache policy ca-certificates 2>&1 | sed -n 2,3p)
case "$translated" in
  *Candidate:*) fail "apt does not speak $other_lang, which the second release is to run under: $translated" ;;
esac
echo "check_reproducible: the second release in $second/clone, umask $other_umask (was $umask_now), TZ=$other_tz, LANG=$other_lang (apt: $(echo "$translated" | tr -s ' \n' ' '))" >&2
(
  cd "$second/clone"
  umask "$other_umask"
  unset LC_ALL LC_CTYPE LC_MESSAGES LC_COLLATE LC_TIME LANGUAGE
  export LOCPATH="$locales"
  TZ=$other_tz LANG=$other_lang SOURCE_DATE_EPOCH=$2 CURL_SOURCE_VERSION=$3 IMAGE_CA_VERSION=$4 \
    make --no-print-directory release DIST=dist SIGN_KEY= ||
    : >"$root/$second/failed"
) 2>&1 | tee "$second/release.log" >&2
[ ! -e "$second/failed" ] || fail "the release in the fresh clone failed"
! grep -q "$secret" "$second/release.log" || fail "the release in the fresh clone printed its origin's token"
for f in "$second/clone/dist"/*; do
  packaging/release/unpacked_bytes.sh "$f" | { ! grep -aq "$secret"; } ||
    fail "$f, from the fresh clone, holds its origin's token"
done

# The first release's RPMs are signed, the second's not: their sums are
# compared apart, below.
grep -v '\.rpm$' "$dist/SHA256SUMS" >"$second/sums-first"
grep -v '\.rpm$' "$second/clone/dist/SHA256SUMS" >"$second/sums-second"
if ! cmp -s "$second/sums-first" "$second/sums-second"; then
  echo "check_reproducible: two release runs differ:" >&2
  diff "$dist/SHA256SUMS" "$second/clone/dist/SHA256SUMS" >&2 || true
  exit 1
fi
# A signed RPM is the unsigned one with its signature header filled in:
# after the 96-byte lead and the signature header (padded to 8 bytes), the
# header and the payload are the same bytes.
body_offset() {
  # shellcheck disable=SC2046 # the eight bytes, one word each
  set -- $(od -An -tu1 -j 104 -N 8 "$1")
  echo $((96 + (16 + 16 * ($1 << 24 | $2 << 16 | $3 << 8 | $4) + ($5 << 24 | $6 << 16 | $7 << 8 | $8) + 7) / 8 * 8))
}
rpms=0
for rpm in "$dist"/*.rpm; do
  other="$second/clone/dist/${rpm##*/}"
  [ -f "$other" ] || fail "the second release has no ${rpm##*/}"
  grep -q " ${rpm##*/}\$" "$second/clone/dist/SHA256SUMS" || fail "the second release's sums name no ${rpm##*/}"
  cmp -s --ignore-initial="$(body_offset "$rpm"):$(body_offset "$other")" "$rpm" "$other" ||
    fail "${rpm##*/}: the signed RPM's header or payload differs from the unsigned one of the second release"
  rpms=$((rpms + 1))
done
for f in SHA256SUMS.asc KEYS; do
  [ ! -e "$second/clone/dist/$f" ] || fail "a release without SIGN_KEY holds $f"
done
# What README tells users to run, in a copy of the release, with only the
# release's KEYS (no keyring) and FPR, the key's fingerprint.
rm -rf "$second/verify" "$gnupg/user"
cp -R "$dist" "$second/verify"
mkdir -m 0700 "$gnupg/user"
verify=$(readme_block README.md "## Install" 1)
(cd "$second/verify" && FPR=$key GNUPGHOME=$gnupg/user sh -e -c "$verify") >"$second/verify.log" 2>&1 ||
  fail "README's verify commands on $dist: $(cat "$second/verify.log")"
grep -q "^\[GNUPG:\] VALIDSIG .* $key\$" "$second/verify.log" || fail "README's verify commands printed no VALIDSIG for $key: $(cat "$second/verify.log")"
# And they fail when the sums were changed after signing.
sed -i '1s/^./0/' "$second/verify/SHA256SUMS"
if (cd "$second/verify" && FPR=$key GNUPGHOME=$gnupg/user sh -e -c "$verify") >"$second/verify-bad.log" 2>&1; then
  fail "README's verify commands pass on altered sums: $(cat "$second/verify-bad.log")"
fi
echo "check_reproducible: two runs, the same bytes ($(wc -l <"$dist/SHA256SUMS") files; the $rpms RPMs but for the first run's signatures), signed and verified with README's commands and KEYS alone" >&2

for tarball in "$dist"/*.tar.gz; do
  packaging/tarball/tarball_test.sh "$tarball"
done
for rpm in "$dist"/*.rpm; do
  packaging/rpm/rpm_test.sh "$rpm" "$second/rpm-test" "$dist/KEYS"
done
