#!/bin/sh
# One step of CI: says its name, runs it and says how long it took, on the
# clock and in CPU time (its processes' user and system time, which tells
# how long it would take on fewer cores). A step that fails ends with its
# status, and make, which runs the steps of `make check` and `make
# release-ci`, stops there.
#
#   scripts/ci_step.sh NAME COMMAND [ARG...]
set -eu
name=$1
shift
start=$(date +%s)
echo "ci: $name" >&2
"$@"
# The second line of `times`: the children's user and system time, as
# 1m2.5s 0m3.25s. Written to a file, since in a pipe or $(...) `times`
# would speak of a subshell.
record=$(mktemp)
times >"$record"
cpu=$(sed -n 2p "$record" | awk '
  function seconds(t) { split(t, p, "m"); sub("s", "", p[2]); return p[1] * 60 + p[2] }
  { printf "%d", seconds($1) + seconds($2) }')
rm -f "$record"
echo "ci: $name passed in $(($(date +%s) - start))s (${cpu}s CPU, $(nproc) cores)" >&2
