#!/bin/sh
# Builds the soak benchmark (RelWithDebInfo, its own build directory) and runs
# it over HTTP and over HTTPS against the stand-in endpoint on loopback.
#
#   scripts/soak.sh [cycles]             default 10000 cycles per scheme
#   scripts/soak.sh --valgrind [cycles]  memcheck, default 200 cycles per
#                                        scheme; fails on any error or on a
#                                        definite or indirect leak
#
# Exits non-zero when a cycle fails, a target is missed or valgrind reports.
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
build="${SOAK_BUILD_DIR:-$root/build-soak}"

valgrind=0
if [ "${1:-}" = "--valgrind" ]; then
  valgrind=1
  shift
fi
if [ "$valgrind" = 1 ]; then cycles="${1:-200}"; else cycles="${1:-10000}"; fi
case "$cycles" in
  '' | *[!0-9]*) echo "usage: $0 [--valgrind] [cycles]" >&2; exit 2 ;;
esac

if [ "$valgrind" = 1 ]; then
  "$root/scripts/install-deps.sh" build test valgrind
else
  "$root/scripts/install-deps.sh" build test
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" soak

if [ "$valgrind" = 0 ]; then
  exec "$build/bench/soak" --cycles "$cycles"
fi

command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
# Each scheme runs in a forked child, which valgrind follows without
# --trace-children (that is for exec); the stand-in and openssl children are
# exec'd and so left alone. A child's leak or error makes its status 1, and
# the parent fails on that.
log="$build/valgrind-soak.log"
rm -f "$log".*
status=0
valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
  --errors-for-leak-kinds=definite,indirect --error-exitcode=1 \
  --log-file="$log.%p" \
  "$build/bench/soak" --cycles "$cycles" --no-rss-target || status=$?
# Only the processes that ended under valgrind have a summary; the logs of
# forks that exec'd another program hold none.
for f in "$log".*; do
  grep -q "ERROR SUMMARY" "$f" || continue
  echo "== $f"
  grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable|All heap blocks" "$f"
done
exit "$status"
