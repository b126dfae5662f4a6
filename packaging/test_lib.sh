# shellcheck shell=sh
# Helpers for the packaging tests: a scratch directory removed at exit, and
# failures that name what was expected.
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tokenkeeper-pkg-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The flag names that the usage text lists, one a line, as printed by the
# binary given.
usage_flags() {
  "$1" -h 2>&1 | sed -n 's/^  -\([a-z-]*\) string$/\1/p'
}

# Runs the binary given with -h: exit status 0 and the usage text with all
# seven flags.
check_help() {
  out=$("$1" -h 2>&1) || fail "$1 -h exited with status $?"
  case "$out" in "Usage of $1:"*) ;; *) fail "$1 -h printed: $out" ;; esac
  [ "$(usage_flags "$1" | wc -l)" -eq 7 ] || fail "$1 -h lists not seven flags: $out"
}
