# shellcheck shell=sh
# readme_block README HEADING N: the Nth ```sh block of README's section
# HEADING (its whole line, as "## Operate"), which ends at the next heading
# of its level or above; N=0 for the section's text outside its blocks.
# Fails, saying so, when there is no such block or it is empty. The tests
# that hold README's commands to what they do take them by this one rule.
# Needs the caller's fail().
# shellcheck disable=SC2016 # the awk program's own variables
readme_block() {
  awk -v heading="$2" -v n="$3" '
    BEGIN { level = index(heading, " ") - 1 }
    fence { if (/^```/) fence = 0; else if (take) { print; found = 1 }; next }
    /^```/ { fence = 1; take = in_section && $0 == "```sh" && ++count == n; next }
    /^#+ / { if (in_section && index($0, " ") - 1 <= level) exit; in_section = $0 == heading; next }
    in_section && n == 0 { print; found = 1 }
    END { exit !found }' "$1" || fail "$1 has no sh block $3 under \"$2\""
}
