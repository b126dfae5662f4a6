#!/bin/sh
# packaging/lean/debian_src_sources.py against a small apt configuration
# of each kind, one row a case: the deb-src entries it must print for this
# machine's release (its VERSION_CODENAME) and what it must leave out.
#
#   debian_src_sources_test.sh SOURCE_DIR
set -eu
# shellcheck source=packaging/test_lib.sh
. "$(dirname "$0")/../test_lib.sh"
derive="$1/packaging/lean/debian_src_sources.py"
# shellcheck disable=SC1091 # the machine's own
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$release" ] || fail "/etc/os-release names no VERSION_CODENAME, which the script reads too"

etc="$scratch/apt"
mkdir -p "$etc/sources.list.d"
# A snapshot archive, as the rebuild of a past release configures it: its
# Release files are past their Valid-Until, so check-valid-until=no must
# reach the deb-src entry with the key.
cat >"$etc/sources.list" <<LIST
deb [arch=amd64 signed-by=/k/snap.gpg check-valid-until=no] https://snapshot.example/debian/ $release main contrib
deb-src http://src.example/debian $release main
deb http://other.example/debian not-$release main
# deb http://commented.example/debian $release main
LIST
cat >"$etc/sources.list.d/debian.sources" <<SOURCES
Types: deb
URIs: http://deb.example/debian
Suites: $release $release-updates
Components: main
Signed-By: /k/debian.gpg
Check-Valid-Until: no

Types: deb
URIs: http://off.example/debian
Suites: $release
Components: main
Enabled: no

Types: deb
URIs: http://inline.example/debian
Suites: $release-security
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL
 -----END PGP PUBLIC KEY BLOCK-----
SOURCES
got=$("$derive" "$etc") || fail "debian_src_sources.py $etc failed"
want="deb-src [signed-by=/k/snap.gpg check-valid-until=no] https://snapshot.example/debian/ $release main contrib
deb-src [signed-by=/k/debian.gpg check-valid-until=no] http://deb.example/debian $release main
deb-src [signed-by=/k/debian.gpg check-valid-until=no] http://deb.example/debian $release-updates main
deb-src http://inline.example/debian $release-security main"
[ "$got" = "$want" ] || fail "from $etc, expected:
$want
got:
$got"

# Nothing of this release: one line and exit status 1.
rm -r "$etc/sources.list.d"
echo "deb http://other.example/debian not-$release main" >"$etc/sources.list"
if err=$("$derive" "$etc" 2>&1); then fail "no entry of $release, yet it printed: $err"; fi
case "$err" in "debian_src_sources: no $release sources configured in $etc") ;; *) fail "no entry of $release: $err" ;; esac
echo "debian_src_sources_test: every row held"
