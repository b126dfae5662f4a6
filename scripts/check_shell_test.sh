#!/bin/sh
# The shell lint (check_shell.sh) against a scratch checkout: it fails on a
# finding in each kind of script it must find (a *.sh, a script named only
# by its #! line, a sourced file that names its shell), and on none of what
# it must leave alone (an untracked script, a guide whose block starts with
# #!/bin/sh); it follows a `# shellcheck source=` path from the checkout's
# top, and passes once every finding is mended.
#
#   scripts/check_shell_test.sh SOURCE_DIR
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
# shellcheck source=packaging/test_lib.sh
. "$1/packaging/test_lib.sh"
check="$1/scripts/check_shell.sh"

repo="$scratch/repo"
mkdir -p "$repo/lib" "$repo/bin"
# Each holds a finding, as do the guide and the untracked script, which are
# not shell scripts of the checkout: an unquoted $1 (SC2086), and in named.sh
# no word of which shell runs it (SC2148), as in a file that RPM runs.
# shellcheck disable=SC2016 # the scripts' own text
bad='echo $1'
printf 'echo ok\n%s\n' "$bad" >"$repo/named.sh"
printf '#!/bin/bash\n%s\n' "$bad" >"$repo/bin/run"
printf '# shellcheck shell=sh\n%s\n' "$bad" >"$repo/lib/helpers"
printf '#!/bin/sh\n%s\n' "$bad" >"$repo/untracked.sh"
printf 'A block:\n\n#!/bin/sh\n%s\n' "$bad" >"$repo/guide.md"
# Uses what lib/vars, not a script of its own, sets: clean only if the
# source= path is followed (-x), from the top, where the script does not run.
# shellcheck disable=SC2016 # the script's own text
printf '#!/bin/sh\n# shellcheck source=lib/vars\n. "$(dirname "$0")/lib/vars"\necho "$greeting"\n' >"$repo/bin/uses_vars"
printf 'greeting=hello\n' >"$repo/lib/vars"
git -C "$repo" init -q
git -C "$repo" add named.sh bin lib guide.md

status=0
(cd "$scratch" && "$check" "$repo") >"$scratch/out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "passed over findings: $(cat "$scratch/out")"
for finding in 'named.sh:1:1: .*\[SC2148\]' 'bin/run:2:6: .*\[SC2086\]' 'lib/helpers:2:6: .*\[SC2086\]'; do
  grep -q "^$finding\$" "$scratch/out" || fail "no finding $finding: $(cat "$scratch/out")"
done
! grep -q 'untracked\.sh\|guide\.md\|uses_vars\|lib/vars' "$scratch/out" ||
  fail "a finding in what is not a checked script, or in one that is clean: $(cat "$scratch/out")"

# shellcheck disable=SC2016 # the scripts' own text
good='echo "$1"'
for f in named.sh bin/run lib/helpers; do
  sed -i "2s/.*/$good/" "$repo/$f"
done
sed -i '1s/.*/# shellcheck shell=sh/' "$repo/named.sh"
(cd "$scratch" && "$check" "$repo") >"$scratch/out" 2>&1 ||
  fail "failed on clean scripts: $(cat "$scratch/out")"
echo "check_shell: finds each kind of script, leaves the rest, follows source= from the top"
