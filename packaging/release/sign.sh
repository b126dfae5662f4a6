#!/bin/sh
# Signs the release in DIST with the key SIGN_KEY names, from the caller's
# keyring (GNUPGHOME or ~/.gnupg). release.sh runs it twice:
#
#   sign.sh --rpms DIST   before the sums: signs each DIST/*.rpm in place
#                         (rpmsign, over SHA-256; take an RSA key, which
#                         every RHEL 9 rpm checks), which dnf's gpgcheck
#                         and `rpmkeys --checksig` check against the key
#                         imported from KEYS;
#   sign.sh DIST          after them: DIST/SHA256SUMS.asc, a detached,
#                         armored signature of DIST/SHA256SUMS, and beside
#                         it DIST/KEYS, the key's public half (armored, its
#                         fingerprint in its Comment line), which README's
#                         verify steps check against the fingerprint README
#                         publishes.
#
# Without SIGN_KEY it signs nothing and says so. A key whose fingerprint
# README does not publish signs all the same (a test's throwaway key, or a
# release key not yet published) and says that too.
#
# Usage: SIGN_KEY=KEY-ID packaging/release/sign.sh [--rpms] DIST
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
rpms=""
[ "${1:-}" != --rpms ] || { rpms=1; shift; }
dist=$1
[ -n "$rpms" ] || rm -f "$dist/SHA256SUMS.asc" "$dist/KEYS"
if [ -z "${SIGN_KEY:-}" ]; then
  [ -n "$rpms" ] || echo "release: SHA256SUMS and the RPMs are not signed: no SIGN_KEY given (make release SIGN_KEY=KEY-ID signs them)" >&2
  exit 0
fi
fpr=$(gpg --batch --with-colons --list-secret-keys -- "$SIGN_KEY" 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
[ -n "$fpr" ] || { echo "sign: no secret key $SIGN_KEY in the keyring" >&2; exit 1; }

if [ -n "$rpms" ]; then
  for rpm in "$dist"/*.rpm; do
    [ -f "$rpm" ] || continue
    # Debian's rpm names gpg2, which Debian does not install by that name.
    err=$(rpmsign --define "__gpg $(command -v gpg)" --define "_gpg_name $fpr" \
      --define "_gpg_digest_algo sha256" --addsign "$rpm" </dev/null 2>&1 >/dev/null) ||
      { echo "sign: rpmsign cannot sign $rpm with $fpr: $err" >&2; exit 1; }
  done
  echo "release: the RPMs signed with $fpr" >&2
  exit 0
fi

[ -f "$dist/SHA256SUMS" ] || { echo "sign: no $dist/SHA256SUMS" >&2; exit 1; }
gpg --batch --yes --local-user "$fpr" --armor --detach-sign \
  --output "$dist/SHA256SUMS.asc.tmp" "$dist/SHA256SUMS" ||
  { rm -f "$dist/SHA256SUMS.asc.tmp"; echo "sign: gpg cannot sign with $SIGN_KEY" >&2; exit 1; }
if ! gpg --batch --armor --comment "tokenkeeper release key $fpr" --export-options export-minimal \
  --export "$fpr" >"$dist/KEYS.tmp" || [ ! -s "$dist/KEYS.tmp" ]; then
  rm -f "$dist/KEYS.tmp" "$dist/SHA256SUMS.asc.tmp"
  echo "sign: gpg cannot export the public key $fpr" >&2
  exit 1
fi
mv "$dist/KEYS.tmp" "$dist/KEYS"
mv "$dist/SHA256SUMS.asc.tmp" "$dist/SHA256SUMS.asc"
echo "release: SHA256SUMS signed with $fpr in SHA256SUMS.asc, its public key in KEYS" >&2
# README names the fingerprint users check for (doc/packaging.md says how a
# release key is published).
grep -q "$fpr" "$root/README.md" ||
  echo "release: README does not publish $fpr, the fingerprint of the key that signed this release: users cannot check it" >&2
