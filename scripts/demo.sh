#!/bin/sh
# The demo: a throwaway RSA key, the stand-in identity provider on loopback
# with a five-second token lifetime, and tokenkeeper in the foreground
# minting against it. Ctrl-C stops both and removes the scratch directory.
# DEMO_SECONDS=N stops the demo by itself after N seconds (used by CI).
# TOKENKEEPER_BINARY names another program to run in the build's place
# (make test-lean: the arm64 binary under qemu).
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C

BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN="$ROOT/$BUILD/src/main/tokenkeeper"
case "$BUILD" in /*) BIN="$BUILD/src/main/tokenkeeper" ;; esac
BIN=${TOKENKEEPER_BINARY:-$BIN}
[ -x "$BIN" ] || { echo "demo: build first (make demo does)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tokenkeeper-demo-XXXXXX")
IDP_PID=""
WATCH_PID=""
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  for pid in $WATCH_PID $IDP_PID; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/key.pem" 2>/dev/null
openssl pkey -in "$WORK/key.pem" -pubout -out "$WORK/pub.pem"

/usr/bin/python3 "$ROOT/tools/standin_idp.py" --bind 127.0.0.1 --port 0 \
  --port-file "$WORK/port" --public-key "$WORK/pub.pem" \
  --issuer https://demo.zitadel.test --user-id demo-machine-user \
  --expires-in 5 --max-seconds 3600 >"$WORK/idp.log" 2>&1 &
IDP_PID=$!
i=0
while [ ! -s "$WORK/port" ]; do
  i=$((i + 1))
  [ $i -le 100 ] || { echo "demo: the stand-in did not start" >&2; cat "$WORK/idp.log" >&2; exit 1; }
  sleep 0.1
done
PORT=$(cat "$WORK/port")

echo "demo: stand-in identity provider on http://127.0.0.1:$PORT (tokens live 5 s)"
echo "demo: token file $WORK/token; Ctrl-C stops the demo"
echo

# Shows each new token as it lands (only its first characters: a token is a
# secret, even a demo one).
(
  last=""
  while :; do
    if [ -s "$WORK/token" ]; then
      now=$(head -c 12 "$WORK/token")
      if [ "$now" != "$last" ]; then
        echo "demo: the token file now holds $now... ($(wc -c <"$WORK/token") bytes)"
        last=$now
      fi
    fi
    sleep 0.2
  done
) &
WATCH_PID=$!

# tokenkeeper runs in the foreground, so that Ctrl-C reaches it with the
# default action, as it would under a terminal or a supervisor.
export TOKEN_URL="http://127.0.0.1:$PORT/oauth/v2/token"
export ISSUER=https://demo.zitadel.test
export USER_ID=demo-machine-user
export KEY_ID=demo-key-1
export KEY_FILE="$WORK/key.pem"
export OUT="$WORK/token"
status=0
if [ -n "${DEMO_SECONDS:-}" ]; then
  timeout -s TERM "$DEMO_SECONDS" "$BIN" || status=$?
  [ "$status" -eq 124 ] && status=0  # stopped by the timer, as asked
else
  "$BIN" || status=$?
fi
exit "$status"
