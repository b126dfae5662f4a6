#!/bin/sh
# The README's demo, run for a few seconds: it must show at least two mints.
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
out=$(DEMO_SECONDS=6 "$1/scripts/demo.sh" "$2" 2>&1)
echo "$out"
n=$(echo "$out" | grep -c 'token written to .*, next mint in 4s$' || true)
[ "$n" -ge 2 ] || { echo "demo_test: $n mints shown, want at least 2" >&2; exit 1; }
