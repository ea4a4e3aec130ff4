#!/usr/bin/env bash
# Makes a private test CA and a localhost server certificate signed by it:
#   OUTDIR/ca.pem       the CA certificate (trust this one in tests)
#   OUTDIR/ca.key       its key
#   OUTDIR/server.pem   CN localhost, SAN DNS:localhost, IP:127.0.0.1, IP:::1
#   OUTDIR/server.key   its key
# EC P-256 keys, so it takes well under a second. Running it again keeps a set that is still
# complete and valid, and replaces one that is not. The files are world-readable on purpose:
# a program under test may read the server key after dropping to an unprivileged user.
set -euo pipefail

if [ $# -ne 1 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
out=$1
days=3650
mkdir -p "$out"

if [ -s "$out/ca.pem" ] && [ -s "$out/ca.key" ] && [ -s "$out/server.pem" ] \
    && [ -s "$out/server.key" ] \
    && openssl verify -CAfile "$out/ca.pem" "$out/server.pem" >/dev/null 2>&1 \
    && openssl x509 -in "$out/server.pem" -noout -checkend 86400 >/dev/null 2>&1; then
    exit 0
fi

# Build in a scratch folder and move the finished files in, so a reader never sees half a set.
work=$(mktemp -d "$out/.make-test-ca.XXXXXX")
trap 'rm -rf "$work"' EXIT

openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$work/ca.key" -out "$work/ca.pem" -days "$days" -subj "/CN=Vorlan Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=localhost" 2>/dev/null

cat >"$work/server.ext" <<'EOF'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF

openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -set_serial "0x$(openssl rand -hex 16)" -days "$days" -extfile "$work/server.ext" \
    -out "$work/server.pem" 2>/dev/null

chmod 0644 "$work/ca.pem" "$work/ca.key" "$work/server.pem" "$work/server.key"
for name in ca.key ca.pem server.key server.pem; do
    mv -f "$work/$name" "$out/$name"
done
