#!/bin/sh
# The manual pages render without a warning, and tokenkeeper's (the first)
# documents every flag the usage text lists, with its environment variable.
#   man_page_test.sh TOKENKEEPER_BINARY MAN_PAGE...
# shellcheck source=packaging/test_lib.sh
. "$(dirname "$0")/test_lib.sh"
BIN=$1
shift
PAGE=$1

for page in "$@"; do
  groff -man -Tutf8 -ww -z "$page" >"$scratch/warnings" 2>&1 || fail "groff failed on $page: $(cat "$scratch/warnings")"
  [ ! -s "$scratch/warnings" ] || fail "groff warns on $page: $(cat "$scratch/warnings")"
  # man-db's own checks (its preprocessors and line breaking at 80 columns).
  MANWIDTH=80 man --warnings -l "$page" >"$scratch/page.txt" 2>"$scratch/man-warnings" ||
    fail "man -l $page failed: $(cat "$scratch/man-warnings")"
  [ ! -s "$scratch/man-warnings" ] || fail "man warns on $page: $(cat "$scratch/man-warnings")"
done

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
