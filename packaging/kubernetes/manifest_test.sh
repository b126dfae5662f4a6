#!/bin/sh
# The Kubernetes files agree with the service and with each other: they
# pass the Kubernetes API schema (and the schema check refuses what the API
# refuses), README's check command passes them, and the key Secret that the
# documented command makes is the one the pod mounts.
#   manifest_test.sh SOURCE_DIR PROJECT_VERSION
# shellcheck source=packaging/test_lib.sh
. "$(dirname "$0")/../test_lib.sh"
# shellcheck source=packaging/readme_block.sh
. "$(dirname "$0")/../readme_block.sh"
SRC=$1
VERSION=$2
check="$SRC/packaging/kubernetes/check/check.py"

"$check" "$SRC"/packaging/kubernetes/*.yaml || fail "the Kubernetes files do not pass the schema check"
# README's block as written, from the top of the tree, but for its
# install-deps line: a test installs nothing (make test has run it).
readme_block "$SRC/README.md" "## Kubernetes" 2 | grep -v '^\./scripts/install-deps\.sh ' >"$scratch/readme_check.sh"
grep -q 'check\.py ' "$scratch/readme_check.sh" || fail "README's Kubernetes block 2 runs no check: $(cat "$scratch/readme_check.sh")"
(cd "$SRC" && sh -eu "$scratch/readme_check.sh") >"$scratch/readme_check.log" 2>&1 ||
  fail "README's check command fails: $(cat "$scratch/readme_check.log")"
# The check must reject what the API rejects, or the pass above means nothing.
sed 's/readOnlyRootFilesystem: true/readOnlyRootFileSystem: true/' "$SRC/packaging/kubernetes/vendor-app.yaml" >"$scratch/typo.yaml"
sed 's/memory: 16Mi/memory: 16 megabytes/' "$SRC/packaging/kubernetes/vendor-app.yaml" >"$scratch/quantity.yaml"
for bad in typo quantity; do
  ! "$check" "$scratch/$bad.yaml" 2>/dev/null || fail "the schema check accepts $bad.yaml"
done

pod="$SRC/packaging/kubernetes/vendor-app.yaml"
grep -q "image: localhost/tokenkeeper:$VERSION\$" "$pod" || fail "the pod does not run image localhost/tokenkeeper:$VERSION"
secret=$(sed -n 's/^ *secretName: *//p' "$pod")
key_file=$(sed -n 's/.*name: KEY_FILE, value: *\([^ ]*\) }.*/\1/p' "$pod")
key_dir=$(sed -n 's/.*name: machine-key, mountPath: *\([^,]*\),.*/\1/p' "$pod")
[ "$key_dir/$(basename "$key_file")" = "$key_file" ] || fail "KEY_FILE $key_file is not in the key's mount $key_dir"
command=$(sed -n 's/^# *\(kubectl create secret generic .*\)$/\1/p' "$pod")
[ "$command" = "kubectl create secret generic $secret --from-file=$(basename "$key_file")=./key.json" ] ||
  fail "the documented command ($command) does not make secret $secret with key $(basename "$key_file")"
if command -v kubectl >/dev/null 2>&1; then
  # The same command, offline: what it would send must pass the schema too.
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$scratch/key.pem" 2>/dev/null
  python3 -c 'import json, sys; print(json.dumps({"type": "serviceaccount", "keyId": "1", "key": open(sys.argv[1]).read(), "userId": "u"}))' \
    "$scratch/key.pem" >"$scratch/key.json"
  (cd "$scratch" && $command --dry-run=client -o yaml >secret.yaml 2>kubectl.log) ||
    fail "$command: $(cat "$scratch/kubectl.log")"
  "$check" "$scratch/secret.yaml" || fail "the Secret does not pass the schema check"
fi
grep -qF "$command" "$SRC/README.md" || fail "README does not show the Secret command: $command"
