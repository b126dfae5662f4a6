#!/bin/sh
# The systemd EnvironmentFile example gives the service every setting (KEY_ID
# empty, for the JSON key file), its token inside the unit's runtime
# directory, and README shows it as it is.
#   settings_example_test.sh SOURCE_DIR TOKENKEEPER_BINARY
# shellcheck source=packaging/test_lib.sh
. "$(dirname "$0")/../test_lib.sh"
# shellcheck source=packaging/readme_block.sh
. "$(dirname "$0")/../readme_block.sh"
SRC=$1
BIN=$2

# systemd: the EnvironmentFile example holds only comments and NAME=value
# lines (no "export", which systemd rejects as an invalid variable name) ...
env_file="$SRC/packaging/systemd/tokenkeeper.env"
unit="$SRC/packaging/systemd/tokenkeeper.service"
bad=$(grep -Ev '^(#.*|)$' "$env_file" | grep -Ev '^(TOKEN_URL|ISSUER|USER_ID|KEY_ID|KEY_FILE|SCOPE|OUT)=' || true)
[ -z "$bad" ] || fail "lines the service does not read: $bad"
# ... whose values reach the service (its usage text shows them as defaults).
# shellcheck disable=SC2016 # expanded by the inner shell
usage=$(env -i PATH="$PATH" sh -c 'set -a; . "$1"; exec "$2" -h' sh "$env_file" "$BIN" 2>&1)
for flag in token-url issuer user-id key-file scope out; do
  echo "$usage" | grep -A1 -- "^  -$flag string" | grep -q '(default "' || fail "the example sets no -$flag: $usage"
done
# KEY_ID is there, and empty: the JSON key file names its own key.
grep -qx 'KEY_ID=' "$env_file" || fail "the example's KEY_ID is missing or not empty"
echo "$usage" | grep -qF '(default "/etc/tokenkeeper/key.json")' || fail "the example's KEY_FILE is not key.json: $usage"
echo "$usage" | grep -q '(default "openid urn:zitadel:iam:org:project:id:zitadel:aud")' ||
  fail "SCOPE does not reach the service whole: $usage"
# The token lands in the runtime directory, the one place the unit lets
# the service write.
out=$(sed -n 's/^OUT=//p' "$env_file")
runtime_dir=$(sed -n 's/^RuntimeDirectory=//p' "$unit")
[ "$(dirname "$out")" = "/run/$runtime_dir" ] || fail "OUT=$out is outside /run/$runtime_dir"
grep -qx "EnvironmentFile=/etc/tokenkeeper/env" "$unit" || fail "the unit reads no /etc/tokenkeeper/env"

# The README shows the example's exact content.
readme_block "$SRC/README.md" "## Configure" 2 >"$scratch/readme.env"
grep -Ev '^(#.*|)$' "$env_file" | cmp -s - "$scratch/readme.env" ||
  fail "README's EnvironmentFile differs from $env_file: $(cat "$scratch/readme.env")"
