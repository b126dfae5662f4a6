#!/bin/bash
# Builds tokenkeeper (RelWithDebInfo, in build-perf unless BUILD_DIR is set)
# and prints every performance figure, each next to its reference measured in
# the same run. Needs: cmake, ninja, cc, curl, openssl, strace (for the
# start-up breakdown), /usr/bin/python3 with python3-cryptography.
# Usage: scripts/perf/run-all.sh [--quick] [--markdown FILE]
#   --quick: fewer runs, no breakdowns
#   --markdown FILE: also write the figures, dated, as a markdown page
#     (scripts/perf/markdown.py), e.g. doc/perf-default-build.md
set -euo pipefail
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$repo/build-perf}
py=/usr/bin/python3

runs=25 extra=(--breakdown) phases=(--phases)
markdown="" named=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) runs=20 extra=() phases=() named+=(--quick) ;;
    --markdown) markdown=${2:?--markdown needs a file}; shift ;;
    *) echo "usage: $0 [--quick] [--markdown FILE]" >&2; exit 2 ;;
  esac
  shift
done
if ! command -v strace >/dev/null; then extra=(); fi

if [ -z "${TOKENKEEPER:-}" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" tokenkeeper >/dev/null
  export TOKENKEEPER=$build/src/main/tokenkeeper
fi

measure() {
  echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(uname -sr)"
  echo "binary: $TOKENKEEPER"
  echo
  echo "== 1. start to first token file vs one curl POST (plain HTTP); the first HTTPS"
  echo "      mint with the system's CAs as a bundle and as a hashed directory"
  $py "$here/startup.py" --runs "$runs" "${extra[@]}" --trust-store
  echo
  echo "== 2. CPU per mint cycle vs one RSA-2048 signature"
  $py "$here/cpu_per_mint.py" --cycles 10 "${phases[@]}"
  echo
  echo "== 3. memory of the sleeping service after an HTTPS mint; the same with the"
  echo "      system's CAs as a bundle and as a hashed directory"
  $py "$here/memory.py" --system-store
  echo
  echo "== 4. CPU while sleeping"
  $py "$here/idle_cpu.py" --seconds 10
  echo
  echo "== 5. binary size"
  "$here/size.sh" "$TOKENKEEPER"
}

if [ -z "$markdown" ]; then
  measure
else
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  out=$(mktemp)
  trap 'rm -f "$out"' EXIT
  measure | tee "$out"
  $py "$here/markdown.py" --load "$load" "$markdown" -- "${named[@]}" <"$out"
fi
