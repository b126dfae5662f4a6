#!/bin/sh
# Lists the system calls the service makes, the evidence behind the
# allowlist in src/main/syscall_allowlist.cc. Runs the binary under
# `strace -f` against the stand-in on loopback, a few cycles each over
# HTTP, HTTPS, an HTTP proxy and a CONNECT proxy, and prints each call with
# the number of times it was seen. libcurl resolves "localhost" itself, so
# the plain endpoint and the proxies are named by another name that
# /etc/hosts gives 127.0.0.1, looked up afresh through the C library's
# resolver (in libcurl's resolver thread); DNS over the network is not
# traced, since the tests stay on loopback.
#
#   scripts/trace_syscalls.sh [BINARY [WRAPPER...]]
#
# BINARY defaults to build/src/main/tokenkeeper; WRAPPER (e.g. valgrind -q)
# runs it, and is traced too. For a binary of another architecture set
# TRACE_QEMU to qemu's user-mode emulator (e.g. /usr/bin/qemu-aarch64-static):
# its -strace shows the emulated binary's own calls (the endpoint and proxies
# are then named 127.0.0.1, since qemu's trace stalls on the resolver thread),
# Set TRACE_TABLE to a list of the allowed names, one a line
# (build/bench/confinement_cost --names prints this build's), to print what
# the binary called outside it. A call that failed with EPERM is listed
# again at the end: under the service's own filter that is a call the
# allowlist lacks (or one it refuses on purpose). Set TRACE_KEEP=DIR to
# keep the raw traces there.
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$ROOT/build/src/main/tokenkeeper}
[ $# -gt 0 ] && shift
[ -n "${TRACE_QEMU:-}" ] || command -v strace >/dev/null ||
  { echo "trace_syscalls: strace is not installed" >&2; exit 1; }
[ -x "$BIN" ] || { echo "trace_syscalls: no binary at $BIN" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tokenkeeper-trace-XXXXXX")
PIDS=""
cleanup() {
  for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

"$ROOT/tools/make_test_ca.sh" "$WORK/ca" >/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/key.pem" 2>/dev/null
openssl pkey -in "$WORK/key.pem" -pubout -out "$WORK/pub.pem"

# standin NAME ARGS...: starts a stand-in, its port in $WORK/NAME.port.
standin() {
  name=$1
  shift
  /usr/bin/python3 "$ROOT/tools/standin_idp.py" --bind 127.0.0.1 --port 0 \
    --port-file "$WORK/$name.port" --public-key "$WORK/pub.pem" \
    --issuer https://issuer.test --user-id trace-user --expires-in 2 \
    --max-seconds 120 "$@" >"$WORK/$name.log" 2>&1 &
  PIDS="$PIDS $!"
  i=0
  while [ ! -s "$WORK/$name.port" ]; do
    i=$((i + 1))
    [ $i -le 100 ] || { echo "trace_syscalls: stand-in $name did not start" >&2; exit 1; }
    sleep 0.1
  done
}
standin plain --proxy --tunnel-cert "$WORK/ca/server.pem" --tunnel-key "$WORK/ca/server.key"
standin tls --tls-cert "$WORK/ca/server.pem" --tls-key "$WORK/ca/server.key"
plain=$(cat "$WORK/plain.port")
host=$(awk '$1 == "127.0.0.1" && $2 != "localhost" { print $2; exit }' /etc/hosts)
[ -n "$host" ] || { echo "trace_syscalls: /etc/hosts names 127.0.0.1 only as localhost" >&2; exit 1; }
tls=$(cat "$WORK/tls.port")

# run_traced NAME TOKEN_URL [VAR=VALUE...]: three cycles or so (tokens live
# 2 s), under $TRACER.
run_traced() {
  name=$1 url=$2
  shift 2
  mkdir -p "$WORK/$name"
  env -i PATH=/usr/bin:/bin TOKEN_URL="$url" ISSUER=https://issuer.test USER_ID=trace-user \
    KEY_FILE="$WORK/key.pem" OUT="$WORK/$name/token" SSL_CERT_FILE="$WORK/ca/ca.pem" \
    "$@" \
    $TRACER ${WRAPPER_ARGS:-} "$BIN" 2>"$WORK/$name.err" || true
  [ -z "${TRACE_QEMU:-}" ] || cp "$WORK/$name.err" "$WORK/$name.trace"
  grep -q "token written" "$WORK/$name.err" ||
    { echo "trace_syscalls: $name: no token: $(cat "$WORK/$name.err")" >&2; exit 1; }
}
WRAPPER_ARGS="$*"
if [ -n "${TRACE_QEMU:-}" ]; then
  host=127.0.0.1
  run() {
    name=$1 url=$2
    shift 2
    TRACER="timeout -s TERM 5 $TRACE_QEMU -L /usr/aarch64-linux-gnu -strace" run_traced "$name" "$url" "$@"
  }
else
  run() {
    name=$1 url=$2
    shift 2
    TRACER="timeout -s TERM 5 strace -f -qq -o $WORK/$name.trace" run_traced "$name" "$url" "$@"
  }
fi
run http "http://$host:$plain/oauth/v2/token"
run https "https://localhost:$tls/oauth/v2/token"
run http-proxy "http://idp.test/oauth/v2/token" http_proxy="http://$host:$plain"
run connect-proxy "https://idp.test/oauth/v2/token" https_proxy="http://$host:$plain"

[ -n "${TRACE_KEEP:-}" ] && mkdir -p "$TRACE_KEEP" && cp "$WORK"/*.trace "$TRACE_KEEP"/
# "PID name(args) = result", "PID <... name resumed>": the name after the PID.
cat "$WORK"/*.trace |
  sed -n -e 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' |
  sort | uniq -c | sort -k2
echo "refused with EPERM:"
cat "$WORK"/*.trace | grep ' = -1 EPERM' | sed -n -e 's/^[0-9]* *\([a-z0-9_]*\)(.*/  \1/p' |
  sort | uniq -c
if [ -n "${TRACE_TABLE:-}" ]; then
  echo "called outside $TRACE_TABLE (before the filter, start-up's own calls):"
  sort -u "$TRACE_TABLE" >"$WORK/table"
  cat "$WORK"/*.trace | sed -n -e 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' | sort -u |
    comm -23 - "$WORK/table" | sed 's/^/  /'
fi
