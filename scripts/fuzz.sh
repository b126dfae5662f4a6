#!/bin/sh
# Builds the libFuzzer targets in build-fuzz (clang-14, ASan + UBSan) and runs
# each for SECONDS seconds (default 30) on a scratch copy of its seed corpus,
# after replaying its regression inputs, as many side by side as there are
# cores. Exits non-zero on any crash, leak,
# sanitizer report or failed property; the crashing input is left in
# build-fuzz/artifacts/<target>/. The committed corpus is never changed.
#
# usage: scripts/fuzz.sh [seconds-per-target]
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-30}
BUILD=build-fuzz
TARGETS="json_writer key key_file outside_text settings token_response"

./scripts/install-deps.sh build fuzz
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DTOKENKEEPER_FUZZ=ON -DTOKENKEEPER_TESTS=OFF
targets=""
for t in $TARGETS; do targets="$targets ${t}_fuzzer"; done
# shellcheck disable=SC2086
cmake --build "$BUILD" --target $targets

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

work=$(mktemp -d "${TMPDIR:-/tmp}/tokenkeeper-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One target: its regressions replayed, then fuzzed; its verdict in
# $work/$t.failed when it fails. The targets run side by side, as many at
# once as there are cores, each for its whole budget.
fuzz_one() {
  t=$1
  bin="$BUILD/fuzz/${t}_fuzzer"
  artifacts="$BUILD/artifacts/$t"
  rm -rf "$artifacts"
  mkdir -p "$artifacts" "$work/$t"
  cp fuzz/corpus/"$t"/* "$work/$t/"
  log="$BUILD/artifacts/$t.log"

  if [ -d "fuzz/regressions/$t" ]; then
    echo "fuzz: $t: replaying regressions" >&2
    if ! "$bin" -runs=1 -artifact_prefix="$artifacts/" "fuzz/regressions/$t"/* >"$log" 2>&1; then
      cat "$log" >&2
      echo "$t(regression)" >"$work/$t.failed"
      return
    fi
  fi

  echo "fuzz: $t: fuzzing for ${SECONDS_PER_TARGET}s" >&2
  # Inputs of 4096 bytes reach every path of the readers (a token response
  # may run to 1 MiB, but only its length grows); the other inputs are small.
  if "$bin" -max_total_time="$SECONDS_PER_TARGET" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$work/$t" >"$log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "fuzz: $t: ok, $execs runs, $rate exec/s" >&2
  else
    tail -n 60 "$log" >&2
    echo "fuzz: $t: FAILED, input kept in $artifacts/" >&2
    echo "$t" >"$work/$t.failed"
  fi
}

cores=$(nproc)
running=0
for t in $TARGETS; do
  fuzz_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$cores" ]; then
    wait
    running=0
  fi
done
wait
failed=$(cat "$work"/*.failed 2>/dev/null | tr '\n' ' ')

if [ -n "$failed" ]; then
  echo "fuzz: failed: $failed" >&2
  exit 1
fi
echo "fuzz: all targets passed" >&2
