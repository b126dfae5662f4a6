#!/bin/sh
# Makes a throw-away test CA and server certificates (ECDSA P-256, quick to
# make) in DIR:
#   ca.pem                 the CA certificate (give it to clients as the trust anchor)
#   server.pem, server.key for localhost, idp.test, 127.0.0.1 and ::1
#   wrong.pem, wrong.key   for wrong.test only, to test host-name checks
# Usage: make_test_ca.sh DIR
set -eu
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
mkdir -p "$dir"
cd "$dir"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 3650 \
  -keyout ca.key -out ca.pem -subj "/CN=tokenkeeper test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

# issue NAME CN SAN: a server certificate NAME.pem/NAME.key signed by the CA.
issue() {
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 \
    -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf '%s\n' "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" "subjectAltName=$3" > "$1.ext"
  openssl x509 -req -sha256 -days 3650 -in "$1.csr" -CA ca.pem -CAkey ca.key \
    -CAcreateserial -CAserial ca.srl -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

issue server localhost "DNS:localhost,DNS:idp.test,IP:127.0.0.1,IP:::1"
issue wrong wrong.test "DNS:wrong.test"
chmod 0644 ./*.pem
