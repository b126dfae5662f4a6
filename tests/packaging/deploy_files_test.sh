#!/bin/sh
# The deployment files agree with the service and with each other: the
# Kubernetes files pass the Kubernetes API schema, the key Secret that the
# documented command makes is the one the pod mounts, and the systemd
# EnvironmentFile example gives the service every setting, its token inside
# the unit's runtime directory.
#   deploy_files_test.sh SOURCE_DIR TOKENKEEPER_BINARY PROJECT_VERSION
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
SRC=$1
BIN=$2
VERSION=$3
check="$SRC/deploy/kubernetes/check"
[ -d "$check/node_modules" ] || fail "the schema check is not installed: run scripts/install-deps.sh package"

# Kubernetes.
node "$check/check.mjs" "$SRC"/deploy/kubernetes/*.yaml || fail "the Kubernetes files do not pass the schema check"
# The check must reject what the API rejects, or the pass above means nothing.
sed 's/readOnlyRootFilesystem: true/readOnlyRootFileSystem: true/' "$SRC/deploy/kubernetes/vendor-app.yaml" >"$scratch/typo.yaml"
sed 's/memory: 16Mi/memory: 16 megabytes/' "$SRC/deploy/kubernetes/vendor-app.yaml" >"$scratch/quantity.yaml"
for bad in typo quantity; do
  ! node "$check/check.mjs" "$scratch/$bad.yaml" 2>/dev/null || fail "the schema check accepts $bad.yaml"
done

pod="$SRC/deploy/kubernetes/vendor-app.yaml"
grep -q "image: localhost/tokenkeeper:$VERSION\$" "$pod" || fail "the pod does not run image localhost/tokenkeeper:$VERSION"
secret=$(sed -n 's/^ *secretName: *//p' "$pod")
key_file=$(sed -n 's/.*name: KEY_FILE, value: *\([^ ]*\) }.*/\1/p' "$pod")
key_dir=$(sed -n 's/.*name: machine-key, mountPath: *\([^,]*\),.*/\1/p' "$pod")
[ "$key_dir/$(basename "$key_file")" = "$key_file" ] || fail "KEY_FILE $key_file is not in the key's mount $key_dir"
command=$(sed -n 's/^# *\(kubectl create secret generic .*\)$/\1/p' "$pod")
[ "$command" = "kubectl create secret generic $secret --from-file=$(basename "$key_file")=./key.pem" ] ||
  fail "the documented command ($command) does not make secret $secret with key $(basename "$key_file")"
if command -v kubectl >/dev/null 2>&1; then
  # The same command, offline: what it would send must pass the schema too.
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$scratch/key.pem" 2>/dev/null
  (cd "$scratch" && $command --dry-run=client -o yaml >secret.yaml 2>kubectl.log) ||
    fail "$command: $(cat "$scratch/kubectl.log")"
  node "$check/check.mjs" "$scratch/secret.yaml" || fail "the Secret does not pass the schema check"
fi

# systemd: the EnvironmentFile example holds only comments and NAME=value
# lines (no "export", which systemd rejects as an invalid variable name) ...
env_file="$SRC/deploy/systemd/tokenkeeper.env"
unit="$SRC/deploy/systemd/tokenkeeper.service"
bad=$(grep -Ev '^(#.*|)$' "$env_file" | grep -Ev '^(TOKEN_URL|ISSUER|USER_ID|KEY_ID|KEY_FILE|SCOPE|OUT)=' || true)
[ -z "$bad" ] || fail "lines the service does not read: $bad"
# ... whose values reach the service (its usage text shows them as defaults).
usage=$(env -i PATH="$PATH" sh -c 'set -a; . "$1"; exec "$2" -h' sh "$env_file" "$BIN" 2>&1)
for flag in token-url issuer user-id key-id key-file scope out; do
  echo "$usage" | grep -A1 -- "^  -$flag string" | grep -q '(default "' || fail "the example sets no -$flag: $usage"
done
echo "$usage" | grep -q '(default "openid urn:zitadel:iam:org:project:id:zitadel:aud")' ||
  fail "SCOPE does not reach the service whole: $usage"
# The token lands in the runtime directory, the one place the unit lets
# the service write.
out=$(sed -n 's/^OUT=//p' "$env_file")
runtime_dir=$(sed -n 's/^RuntimeDirectory=//p' "$unit")
[ "$(dirname "$out")" = "/run/$runtime_dir" ] || fail "OUT=$out is outside /run/$runtime_dir"
grep -qx "EnvironmentFile=/etc/tokenkeeper/env" "$unit" || fail "the unit reads no /etc/tokenkeeper/env"

# The README shows the example's exact content.
awk '/Its exact$/ { want = 1 } want && /^   ```sh$/ { inside = 1; next }
  inside && /^   ```$/ { exit } inside { sub(/^   /, ""); print }' "$SRC/README.md" >"$scratch/readme.env"
grep -Ev '^(#.*|)$' "$env_file" | cmp -s - "$scratch/readme.env" ||
  fail "README's EnvironmentFile differs from $env_file: $(cat "$scratch/readme.env")"
grep -qF "$command" "$SRC/README.md" || fail "README does not show the Secret command: $command"
