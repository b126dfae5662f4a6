#!/bin/sh
# Lists the system calls the service makes, the evidence behind the
# allowlist in src/sandbox/syscall_allowlist.cc. Runs the binary under
# `strace -f` against the stand-in on loopback, a few cycles each over
# HTTP, HTTPS, an HTTP proxy, a CONNECT proxy and a redirect, with a
# notify socket, once to the fatal line and once into a sleep past the
# idle limit, and prints each call with the number of times it was seen,
# then the arguments of the calls whose arguments the filter reads.
# libcurl resolves "localhost" itself, so the plain endpoint and the
# proxies are named by another name that /etc/hosts gives 127.0.0.1, looked
# up afresh through the C library's resolver (in libcurl's resolver
# thread). As root, two more runs resolve the endpoint's name through DNS,
# over UDP and over TCP, against tools/standin_dns.py on 127.0.0.77, in a
# mount namespace whose /etc/resolv.conf and /etc/hosts are the script's.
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
echo '[{"status": 308, "location": "/oauth/v2/token"}]' >"$WORK/redirect.json"
standin redirect --script "$WORK/redirect.json"
echo '[{"status": 400, "body": "{\"error\": \"invalid_grant\"}"}]' >"$WORK/refuse.json"
standin refuse --script "$WORK/refuse.json"
standin long --expires-in 3600
plain=$(cat "$WORK/plain.port")
host=$(awk '$1 == "127.0.0.1" && $2 != "localhost" { print $2; exit }' /etc/hosts)
[ -n "$host" ] || { echo "trace_syscalls: /etc/hosts names 127.0.0.1 only as localhost" >&2; exit 1; }
tls=$(cat "$WORK/tls.port")

# run_traced NAME TOKEN_URL [VAR=VALUE...]: three cycles or so (tokens live
# 2 s), under $TRACER, in $NAMESPACE if set; the line $WANT (default: a
# token written) must be in its log.
run_traced() {
  name=$1 url=$2
  shift 2
  mkdir -p "$WORK/$name"
  # shellcheck disable=SC2086 # the namespace, tracer and wrapper commands, one word each
  env -i PATH=/usr/bin:/bin TOKEN_URL="$url" ISSUER=https://issuer.test USER_ID=trace-user \
    KEY_FILE="$WORK/key.pem" OUT="$WORK/$name/token" SSL_CERT_FILE="$WORK/ca/ca.pem" \
    "$@" \
    ${NAMESPACE:-} $TRACER ${WRAPPER_ARGS:-} "$BIN" 2>"$WORK/$name.err" || true
  [ -z "${TRACE_QEMU:-}" ] || cp "$WORK/$name.err" "$WORK/$name.trace"
  grep -q "${WANT:-token written}" "$WORK/$name.err" ||
    { echo "trace_syscalls: $name: no \"${WANT:-token written}\": $(cat "$WORK/$name.err")" >&2; exit 1; }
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
run redirect "http://$host:$(cat "$WORK/redirect.port")/oauth/v2/start"
WANT="cannot mint a token" run fatal "http://$host:$(cat "$WORK/refuse.port")/oauth/v2/token"
# The notify socket: an abstract one, read by a small receiver.
notify="@tokenkeeper-trace-$$"
/usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("\0" + sys.argv[1][1:])
open(sys.argv[2], "w").close()
while True:
    s.recv(4096)
' "$notify" "$WORK/notify.bound" &
PIDS="$PIDS $!"
while [ ! -e "$WORK/notify.bound" ]; do sleep 0.1; done
run notify "http://$host:$plain/oauth/v2/token" NOTIFY_SOCKET="$notify"
# A token of an hour: the idle connections are closed, then the sleep.
run sleep "http://$host:$(cat "$WORK/long.port")/oauth/v2/token"
if [ -n "${TRACE_QEMU:-}" ]; then
  echo "trace_syscalls: DNS not traced under qemu, whose trace stalls on the resolver thread" >&2
elif [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  /usr/bin/python3 "$ROOT/tools/standin_dns.py" --bind 127.0.0.77 --port 53 --max-seconds 120 &
  PIDS="$PIDS $!"
  /usr/bin/python3 "$ROOT/tools/standin_dns.py" --bind 127.0.0.78 --port 53 --truncate \
    --max-seconds 120 &
  PIDS="$PIDS $!"
  printf '127.0.0.1 localhost\n' >"$WORK/hosts"
  cat >"$WORK/ns.sh" <<'NS'
mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && shift 2 && exec "$@"
NS
  sleep 0.5
  printf 'nameserver 127.0.0.77\n' >"$WORK/resolv-udp.conf"
  printf 'nameserver 127.0.0.78\n' >"$WORK/resolv-tcp.conf"
  for proto in udp tcp; do
    NAMESPACE="unshare --mount --propagation private -- /bin/sh $WORK/ns.sh $WORK/resolv-$proto.conf $WORK/hosts" \
      run "dns-$proto" "http://idp.test:$plain/oauth/v2/token"
  done
else
  echo "trace_syscalls: DNS over UDP and TCP not traced: needs root and unshare" >&2
fi

[ -n "${TRACE_KEEP:-}" ] && mkdir -p "$TRACE_KEEP" && cp "$WORK"/*.trace "$TRACE_KEEP"/
# "PID name(args) = result", "PID <... name resumed>": the name after the PID.
cat "$WORK"/*.trace |
  sed -n -e 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' |
  sort | uniq -c | sort -k2
echo "refused with EPERM:"
cat "$WORK"/*.trace | grep ' = -1 EPERM' | sed -n -e 's/^[0-9]* *\([a-z0-9_]*\)(.*/  \1/p' |
  sort | uniq -c
echo "arguments of the calls the filter reads (pointers and numbers of descriptors as X):"
cat "$WORK"/*.trace |
  sed -n -E 's/^[0-9]* *((socket|socketpair|ioctl|fchmod|clone|clone3|tgkill|tkill|time|sendmsg|sendmmsg)\(.*)/\1/p; s/^[0-9]* *(sendto\([0-9]+, ).*(, [0-9]+, [A-Z_|0-9]+, [^,]+, [0-9]+\).*)/\1...\2/p' |
  sed -E 's/0x[0-9a-f]+/X/g; s/\[[0-9]+\]/[X]/g; s/\(([0-9]+),/(X,/; s/\[[0-9]+, [0-9]+\]/[X, X]/; s/ = [0-9]+$/ = X/; s/, [0-9]+, (MSG_)/, N, \1/; s/"[^"]*"(\.\.\.)?/"..."/g' |
  sort | uniq -c | sort -rn
if [ -n "${TRACE_TABLE:-}" ]; then
  echo "called outside $TRACE_TABLE (before the filter, start-up's own calls):"
  sort -u "$TRACE_TABLE" >"$WORK/table"
  cat "$WORK"/*.trace | sed -n -e 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' | sort -u |
    comm -23 - "$WORK/table" | sed 's/^/  /'
fi
