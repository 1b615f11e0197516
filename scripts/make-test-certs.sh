#!/usr/bin/env bash
# Makes throw-away TLS material for tests and demos in DIR:
#   ca.pem, ca.key                         a test CA
#   server.pem, server.key                 a server certificate for localhost and 127.0.0.1 signed by it
#   unknown-ca.pem, unknown-ca.key         a second CA that nothing trusts
#   unknown-server.pem, unknown-server.key a server certificate for the same names signed by that CA
#   expired-server.pem, expired-server.key a server certificate for the same names by ca.pem, expired
#   other-server.pem, other-server.key     a server certificate by ca.pem for other.example only
#   client.pem, client.key                 a client certificate signed by ca.pem
#   unknown-client.pem, unknown-client.key a client certificate signed by unknown-ca.pem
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

# make_leaf CA_PREFIX PREFIX CN EXTENDED_KEY_USAGE SUBJECT_ALT_NAME DAYS (negative: already expired)
make_leaf() {
  local ca=$dir/$1 leaf=$dir/$2 leaf_ext
  leaf_ext=$(mktemp)
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=%s\nsubjectAltName=%s\n' \
    "$4" "$5" >"$leaf_ext"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$leaf.key" -out "$leaf.csr" -subj "/CN=$3" 2>/dev/null
  openssl x509 -req -in "$leaf.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial \
    -out "$leaf.pem" -days "$6" -extfile "$leaf_ext" 2>/dev/null
  rm -f "$ca.srl" "$leaf_ext"
  chmod 600 "$leaf.key"
}

make_leaf ca expired-server localhost serverAuth DNS:localhost,IP:127.0.0.1 -1
make_leaf ca other-server other.example serverAuth DNS:other.example 30
make_leaf ca client qls-client clientAuth DNS:qls-client "$days"
make_leaf unknown-ca unknown-client qls-client clientAuth DNS:qls-client "$days"
