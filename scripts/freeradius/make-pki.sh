#!/usr/bin/env bash
# Makes a throw-away test PKI in DIR (created 0700): a CA and a server
# certificate signed by it (SHA-256, serverAuth), a second, untrusted CA with
# its own server certificate, and the usual enterprise shape: an intermediate
# CA under the first CA with a server under it (chained-server-chain.pem holds
# that server and the intermediate, as a server sends them), with an expired
# server under the same intermediate and an impostor PKI whose CAs carry the
# same names under other keys, and a server whose CN is another name than its
# DNS name. Nothing here is of any value outside a test.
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

make_expired_server() {  # prefix ca-prefix: valid for one day in 2020
    openssl req -newkey rsa:2048 -sha256 -nodes -subj "/O=Nimbrook Test/CN=$name" \
        -keyout "$1.key" -out "$1.csr" 2>/dev/null
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
        "extendedKeyUsage=serverAuth" "subjectAltName=DNS:$name" >"$1.ext"
    mkdir -p "$1.ca"
    : >"$1.ca/index.txt"
    printf '%s\n' "[ca]" "default_ca = d" "[d]" "database = $1.ca/index.txt" "new_certs_dir = $1.ca" \
        "serial = $1.ca/serial" "default_md = sha256" "policy = p" "[p]" "commonName = supplied" \
        "organizationName = optional" >"$1.ca/ca.cnf"
    echo 01 >"$1.ca/serial"
    openssl ca -batch -config "$1.ca/ca.cnf" -cert "$2.pem" -keyfile "$2.key" -in "$1.csr" -out "$1.pem" \
        -startdate 20200101000000Z -enddate 20200102000000Z -extfile "$1.ext" -notext 2>/dev/null
    openssl x509 -in "$1.pem" -outform DER -out "$1.der"
    rm -rf "$1.csr" "$1.ext" "$1.ca"
}

make_server() {  # prefix ca-prefix [common-name]: the DNS name is always SERVER_NAME
    openssl req -newkey rsa:2048 -sha256 -nodes -subj "/O=Nimbrook Test/CN=${3:-$name}" \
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
make_expired_server expired-chained-server intermediate-ca
cat expired-chained-server.pem intermediate-ca.pem >expired-chained-server-chain.pem
make_server other-cn-server ca something-else.example
make_ca impostor-ca "Nimbrook Test CA"
make_intermediate impostor-intermediate-ca "Nimbrook Test Intermediate CA" impostor-ca
make_server impostor-chained-server impostor-intermediate-ca
cat impostor-chained-server.pem impostor-intermediate-ca.pem >impostor-chained-server-chain.pem
make_intermediate untrusted-intermediate-ca "Untrusted Test Intermediate CA" untrusted-ca
make_server untrusted-chained-server untrusted-intermediate-ca
cat untrusted-chained-server.pem untrusted-intermediate-ca.pem >untrusted-chained-server-chain.pem
rm -f ./*.srl
chmod 600 ./*.key
echo "$dir"
