#!/bin/sh
# One step of CI: says its name, runs it and says how long it took. A step
# that fails ends with its status, and make, which runs the steps of
# `make check` and `make release-ci`, stops there.
#
#   scripts/ci_step.sh NAME COMMAND [ARG...]
set -eu
name=$1
shift
start=$(date +%s)
echo "ci: $name" >&2
"$@"
echo "ci: $name passed in $(($(date +%s) - start))s" >&2
