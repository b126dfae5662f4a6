#!/bin/sh
# Installs the schema check's npm packages into node_modules here, exactly
# as package-lock.json pins them; does nothing when they are already in
# place. Needs the npm registry only when it installs.
set -eu
cd "$(dirname "$0")"
stamp=node_modules/.installed-lock
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: npm is missing: run scripts/install-deps.sh package" >&2
  exit 1
fi
echo "install-deps: installing the Kubernetes schema check's npm packages" >&2
# Its own cache, so that nothing is left outside the project.
npm ci --no-audit --no-fund --loglevel=error --cache "$PWD/.npm-cache"
cp package-lock.json "$stamp"
