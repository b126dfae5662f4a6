#!/bin/sh
# The shell lint: shellcheck, at its default severity, over every shell
# script git tracks in the checkout ROOT (default: this one): each file
# named *.sh, each whose first line is #!/bin/sh or #!/bin/bash, and each
# sourced file that names its shell with a `# shellcheck shell=` line. It
# follows what the scripts source (-x), from ROOT, where the
# `# shellcheck source=` lines name their paths. Any finding fails, listed
# one a line; a finding that is the script's intent is silenced by a
# directive on the line above, with its reason.
#
#   scripts/check_shell.sh [ROOT]
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
command -v shellcheck >/dev/null 2>&1 ||
  { echo "check_shell: no shellcheck (run scripts/install-deps.sh lint)" >&2; exit 2; }

list=$(mktemp "${TMPDIR:-/tmp}/tokenkeeper-shell-XXXXXX")
trap 'rm -f "$list"' EXIT
# A candidate that names a shell on some line is a script only if that line
# is its first, or is a directive: a heredoc inside a script, or a block in
# a guide, starts with #!/bin/sh too.
{
  git ls-files -- '*.sh'
  git grep -lI -E '^(#!/bin/(ba)?sh|# shellcheck shell=)' -- . |
    while IFS= read -r f; do
      if sed -n 1p "$f" | grep -Eq '^#!/bin/(ba)?sh([[:space:]]|$)' ||
        grep -q '^# shellcheck shell=' "$f"; then
        printf '%s\n' "$f"
      fi
    done
} | sort -u >"$list"

[ -s "$list" ] || { echo "check_shell: no shell script in $root" >&2; exit 2; }
tr '\n' '\0' <"$list" | xargs -0 shellcheck -x -f gcc --
