#!/usr/bin/env bash
# Makes a throw-away test PKI in DIR (created 0700): a CA and a server
# certificate signed by it (SHA-256, serverAuth), a second, untrusted CA with
# its own server certificate, and the usual enterprise shape: an intermediate
# CA under the first CA with a server under it (chained-server-chain.pem holds
# that server and the intermediate, as a server sends them). Nothing here is
# of any value outside a test.
#   make-pki.sh DIR [SERVER_NAME]
set -euo pipefail

dir=${1:?usage: make-pki.sh DIR [SERVER_NAME]}
name=${2:-radius.nimbrook.test}
[[ $name =~ ^[A-Za-z0-9.-]+$ ]] || { echo "make-pki: bad server name" >&2; exit 2; }
mkdir -p "$dir"
chmod 700 "$dir"
cd "$dir"
export OPENSSL_CONF=/dev/null
umask 077

make_ca() {  # prefix subject
    openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 30 -subj "/O=Nimbrook Test/CN=$2" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -keyout "$1.key" -out "$1.pem" 2>/dev/null
    openssl x509 -in "$1.pem" -outform DER -out "$1.der"
}

make_intermediate() {  # prefix subject ca-prefix
    openssl req -newkey rsa:2048 -sha256 -nodes -subj "/O=Nimbrook Test/CN=$2" \
        -keyout "$1.key" -out "$1.csr" 2>/dev/null
    printf '%s\n' "basicConstraints=critical,CA:TRUE" "keyUsage=critical,keyCertSign,cRLSign" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -sha256 -days 30 \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    openssl x509 -in "$1.pem" -outform DER -out "$1.der"
    rm -f "$1.csr" "$1.ext"
}

make_server() {  # prefix ca-prefix
    openssl req -newkey rsa:2048 -sha256 -nodes -subj "/O=Nimbrook Test/CN=$name" \
        -keyout "$1.key" -out "$1.csr" 2>/dev/null
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
        "extendedKeyUsage=serverAuth" "subjectAltName=DNS:$name" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -sha256 -days 30 \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    openssl x509 -in "$1.pem" -outform DER -out "$1.der"
    rm -f "$1.csr" "$1.ext"
}

make_ca ca "Nimbrook Test CA"
make_server server ca
make_ca untrusted-ca "Untrusted Test CA"
make_server untrusted-server untrusted-ca
make_intermediate intermediate-ca "Nimbrook Test Intermediate CA" ca
make_server chained-server intermediate-ca
cat chained-server.pem intermediate-ca.pem >chained-server-chain.pem
make_intermediate untrusted-intermediate-ca "Untrusted Test Intermediate CA" untrusted-ca
make_server untrusted-chained-server untrusted-intermediate-ca
cat untrusted-chained-server.pem untrusted-intermediate-ca.pem >untrusted-chained-server-chain.pem
rm -f ./*.srl
chmod 600 ./*.key
echo "$dir"
