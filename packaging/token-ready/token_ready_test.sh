#!/bin/sh
# The probe program's answers: each row gives a file (made in a scratch
# directory, its modification time set that many seconds in the past), the
# arguments after the file and the exit status expected; a few rows also
# the line it must print. Last, that it needs no library but glibc's, as in
# the image.
#   token_ready_test.sh TOKEN_READY_BINARY SOURCE_DIR
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
bin=$1
src=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/token-ready-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

# make_file KIND AGE: the file for a row, at $scratch/f.
#   token: a non-empty file; empty: an empty one; dir: a directory;
#   link: a symbolic link to a non-empty file; none: nothing.
make_file() {
  rm -rf "$scratch/f" "$scratch/target"
  case "$1" in
    token) printf 'eyJhbGciOi' >"$scratch/f" ;;
    empty) : >"$scratch/f" ;;
    dir) mkdir "$scratch/f" ;;
    link) printf 'eyJhbGciOi' >"$scratch/target" && ln -s target "$scratch/f" ;;
    none) return 0 ;;
  esac
  touch -h -d "@$(($(date +%s) - $2))" "$scratch/f"
  [ "$1" != link ] || touch -d "@$(($(date +%s) - $2))" "$scratch/target"
}

# row KIND AGE 'ARGS' STATUS [TEXT]: TEXT, when given, must be in what it
# prints on standard error; @ in it stands for the file's path.
row() {
  make_file "$1" "$2"
  # shellcheck disable=SC2086
  status=0 && "$bin" "$scratch/f" $3 >"$scratch/out" 2>"$scratch/err" || status=$?
  want_text=$(printf '%s' "${5:-}" | sed "s|@|$scratch/f|g")
  if [ "$status" -ne "$4" ]; then
    echo "FAIL: $1 file, $2 s old, arguments '$3': status $status, expected $4 ($(cat "$scratch/err"))" >&2
    failures=$((failures + 1))
  elif [ -n "$want_text" ] && ! grep -qF -- "$want_text" "$scratch/err"; then
    echo "FAIL: $1 file, $2 s old, arguments '$3': printed '$(cat "$scratch/err")', expected '$want_text'" >&2
    failures=$((failures + 1))
  elif [ -s "$scratch/out" ]; then
    echo "FAIL: $1 file, arguments '$3': wrote to standard output" >&2
    failures=$((failures + 1))
  fi
}

# The startup probe: no bound, any age.
row token 0 '' 0
row token 86400 '' 0
row link 0 '' 0
row empty 0 '' 1 "token-ready: @ is empty"
row dir 0 '' 1 "token-ready: @ is not a regular file"
row none 0 '' 1 "token-ready: stat @: no such file or directory"
# The liveness probe: the same tests, and the bound.
row token 0 '60' 0
row token 30 '60' 0
row token 120 '60' 1 "token-ready: @ was written 1"
row token 38000 '38880' 0
row token 39000 '38880' 1 "more than 38880 s"
row token -3600 '60' 0
row link 120 '60' 1 "was written"
row empty 0 '60' 1 "is empty"
row none 0 '60' 1 "no such file or directory"
# A wrong command line: status 2, whatever the file.
row token 0 '60 60' 2 "usage: token-ready FILE [MAX_AGE_SECONDS]"
row token 0 '0' 2 "MAX_AGE_SECONDS must be a whole number of seconds"
row token 0 '-60' 2
row token 0 '+60' 2
row token 0 '60s' 2
row token 0 '1e3' 2
row token 0 '99999999999999999999' 2
row none 0 'abc' 2
status=0 && "$bin" >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || { echo "FAIL: no argument: status $status, expected 2" >&2; failures=$((failures + 1)); }
status=0 && "$bin" "$scratch/f" "" >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || { echo "FAIL: an empty bound: status $status, expected 2" >&2; failures=$((failures + 1)); }

if [ -n "${TOKENKEEPER_SANITIZED:-}" ]; then
  echo "token-ready: the libraries it needs are not checked in a sanitized build" >&2
else
  "$src/packaging/lean/check_binary.sh" "$bin" || failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
echo "token-ready: every row passes"
