#!/bin/sh
# The manual page renders without a warning, and documents every flag the
# usage text lists, with its environment variable.
#   man_page_test.sh MAN_PAGE TOKENKEEPER_BINARY
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
PAGE=$1
BIN=$2

groff -man -Tutf8 -ww -z "$PAGE" >"$scratch/warnings" 2>&1 || fail "groff failed: $(cat "$scratch/warnings")"
[ ! -s "$scratch/warnings" ] || fail "groff warns: $(cat "$scratch/warnings")"
# man-db's own checks (its preprocessors and line breaking at 80 columns).
MANWIDTH=80 man --warnings -l "$PAGE" >"$scratch/page.txt" 2>"$scratch/man-warnings" ||
  fail "man -l failed: $(cat "$scratch/man-warnings")"
[ ! -s "$scratch/man-warnings" ] || fail "man warns: $(cat "$scratch/man-warnings")"

# Plain ASCII, so that \- comes out as the hyphen the usage text has.
groff -man -Tascii -P-cbou "$PAGE" >"$scratch/page.txt" 2>/dev/null
flags=$(usage_flags "$BIN")
[ -n "$flags" ] || fail "$BIN -h lists no flags"
for flag in $flags h help; do
  grep -Eq -- "(^|[^a-z-])-$flag([^a-z-]|\$)" "$scratch/page.txt" || fail "the page does not name -$flag"
done
for flag in $flags; do
  var=$(echo "$flag" | tr 'a-z-' 'A-Z_')
  grep -A1 -E -- "^ +-$flag " "$scratch/page.txt" | grep -q "($var)" ||
    fail "the page does not give -$flag's variable $var beside it"
done
for section in SYNOPSIS OPTIONS ENVIRONMENT FILES "EXIT STATUS" SIGNALS EXAMPLES; do
  grep -q "^$section\$" "$scratch/page.txt" || fail "no section $section"
done
