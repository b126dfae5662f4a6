#!/bin/bash
# Binary size: `size` of the built binary and of a stripped copy, and the
# file sizes. Usage: size.sh [BINARY]
set -euo pipefail
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
exe=${1:-${TOKENKEEPER:-$here/../../build-perf/src/main/tokenkeeper}}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
strip -o "$tmp/tokenkeeper.stripped" "$exe"
echo "size: unstripped ($(stat -c %s "$exe") bytes on disk):"
size "$exe" | sed 's/^/size:   /'
echo "size: stripped ($(stat -c %s "$tmp/tokenkeeper.stripped") bytes on disk):"
size "$tmp/tokenkeeper.stripped" | sed 's/^/size:   /'
text=$(size "$tmp/tokenkeeper.stripped" | awk 'NR==2{print $1+$2+$3}')
echo "RESULT unstripped_bytes=$(stat -c %s "$exe") stripped_bytes=$(stat -c %s "$tmp/tokenkeeper.stripped") text_data_bss=$text"
