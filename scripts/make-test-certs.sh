#!/usr/bin/env bash
# Makes throw-away TLS material for tests and demos in DIR:
#   ca.pem, ca.key                         a test CA
#   server.pem, server.key                 a server certificate for localhost and 127.0.0.1 signed by it
#   unknown-ca.pem, unknown-ca.key         a second CA that nothing trusts
#   unknown-server.pem, unknown-server.key a server certificate for the same names signed by that CA
# Usage: make-test-certs.sh DIR [DAYS]
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 DIR [DAYS]" >&2
  exit 2
fi
dir=$1
days=${2:-30}
mkdir -p "$dir"
ext=$(mktemp)
trap 'rm -f "$ext" "$dir"/*.csr' EXIT
cat >"$ext" <<'CNF'
basicConstraints=CA:FALSE
keyUsage=digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
CNF

# make_pair CA_PREFIX SERVER_PREFIX CA_NAME
make_pair() {
  local ca=$dir/$1 server=$dir/$2
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$ca.key" -out "$ca.pem" -days "$days" -subj "/CN=$3" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$server.key" -out "$server.csr" -subj "/CN=localhost" 2>/dev/null
  openssl x509 -req -in "$server.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial \
    -out "$server.pem" -days "$days" -extfile "$ext" 2>/dev/null
  rm -f "$ca.srl"
  chmod 600 "$ca.key" "$server.key"
}

make_pair ca server "QLS Test CA"
make_pair unknown-ca unknown-server "QLS Unknown Test CA"
