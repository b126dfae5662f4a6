#!/bin/sh
# Signs DIST/SHA256SUMS with the key SIGN_KEY names, from the caller's
# keyring (GNUPGHOME or ~/.gnupg): a detached, armored DIST/SHA256SUMS.asc,
# which `gpg --verify SHA256SUMS.asc SHA256SUMS` checks before `sha256sum
# -c SHA256SUMS` checks the files. Without SIGN_KEY it signs nothing and
# says so. release.sh runs it.
#
# Usage: SIGN_KEY=KEY-ID packaging/release/sign.sh DIST
set -eu
dist=$1
[ -f "$dist/SHA256SUMS" ] || { echo "sign: no $dist/SHA256SUMS" >&2; exit 1; }
rm -f "$dist/SHA256SUMS.asc"
if [ -z "${SIGN_KEY:-}" ]; then
  echo "release: SHA256SUMS is not signed: no SIGN_KEY given (make release SIGN_KEY=KEY-ID signs it)" >&2
  exit 0
fi
gpg --batch --yes --local-user "$SIGN_KEY" --armor --detach-sign \
  --output "$dist/SHA256SUMS.asc.tmp" "$dist/SHA256SUMS" ||
  { rm -f "$dist/SHA256SUMS.asc.tmp"; echo "sign: gpg cannot sign with $SIGN_KEY" >&2; exit 1; }
mv "$dist/SHA256SUMS.asc.tmp" "$dist/SHA256SUMS.asc"
echo "release: SHA256SUMS signed with $SIGN_KEY in SHA256SUMS.asc" >&2
