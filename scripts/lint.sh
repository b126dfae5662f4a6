#!/bin/sh
# The project's lint: every C and C++ file as clang-format writes it, no
# folder of src/ including from one above it (scripts/check_layers.py, first
# shown to fail on a climbing include of each rule),
# every shell script as shellcheck passes it (scripts/check_shell.sh, first
# shown to fail on a scratch checkout's findings), and
# clang-tidy's checks in .clang-tidy, the identifier-naming check (the naming
# rule in HACKING.md) among them, on every translation unit of the build in
# $1 (default: build), which must exist with its compile_commands.json. Any
# finding fails.
#
#   scripts/lint.sh [BUILD_DIR]
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
cd "$root"

status=0
files=$(git ls-files '*.cc' '*.h' '*.c')
# shellcheck disable=SC2086
if ! clang-format --dry-run --Werror $files; then
  echo "lint: files above differ from clang-format's output (run clang-format -i on them)" >&2
  status=1
fi

if ! python3 scripts/check_layers_test.py "$root" >&2; then
  echo "lint: the layering check does not catch what it must (scripts/check_layers_test.py)" >&2
  status=1
elif ! python3 scripts/check_layers.py "$root"; then
  echo "lint: a folder includes from one above it (HACKING.md)" >&2
  status=1
fi

if ! scripts/check_shell_test.sh "$root" >&2; then
  echo "lint: the shell check does not catch what it must (scripts/check_shell_test.sh)" >&2
  status=1
elif ! scripts/check_shell.sh "$root"; then
  echo "lint: shellcheck findings above (mend the script, or silence an intended one with a directive and its reason)" >&2
  status=1
fi

if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: no $build/compile_commands.json (run make build first)" >&2
  exit 2
fi
# The project's own sources only: not those of fetched or generated code;
# each file once, though several targets compile it (the fuzz replays'
# common main), with the first target's flags.
mkdir -p "$build/lint"
python3 - "$build/compile_commands.json" "$build/lint/compile_commands.json" <<'PY'
import json, sys
seen, unique = set(), []
for entry in json.load(open(sys.argv[1])):
    if entry["file"] not in seen:
        seen.add(entry["file"])
        unique.append(entry)
json.dump(unique, open(sys.argv[2], "w"), indent=1)
PY
if ! run-clang-tidy -quiet -p "$build/lint" -j "$(nproc)" \
    "^$root/(src|tests|fuzz|bench)/" >"$build/lint-tidy.txt" 2>&1 ||
    grep -q 'warning:\|error:' "$build/lint-tidy.txt"; then
  # clang-tidy colours its findings; the log shows them plain.
  sed 's/\x1b\[[0-9;]*m//g' "$build/lint-tidy.txt" | grep -A2 'warning:\|error:' >&2 ||
    cat "$build/lint-tidy.txt" >&2
  echo "lint: clang-tidy findings above (the naming rule is in HACKING.md)" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "lint: clean" >&2
exit "$status"
