#!/usr/bin/env bash
# A full and then a resumed authentication of the Win32 module under Wine,
# with Wine's CryptoAPI, driven by the Win32 framework driver against a
# private FreeRADIUS on 127.0.0.1: the TLS 1.0 one (private OpenSSL, 3DES),
# then a stock one (Debian's TLS settings and OpenSSL, EAP-MD5 proposed
# first, its session cache turned on); each must end with the MPPE keys of
# the Access-Accept. Then a server with a certificate of another CA, which
# the module asks the user about through its unknown-server dialog: refused,
# then accepted after installing its chain, and then trusted without a
# question.
#
#   radius-wine-test.sh BIN_DIR WINE_PREFIX WEAK_OPENSSL_PREFIX
set -euo pipefail

bin=${1:?usage: radius-wine-test.sh BIN_DIR WINE_PREFIX WEAK_OPENSSL_PREFIX}
prefix=${2:?}
weak=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
radius="$here/../../scripts/freeradius"
wine_run="$here/run-under-wine.sh"
[ -n "$weak" ] || { echo "radius-wine-test: no private OpenSSL (NBK_WEAK_OPENSSL_PREFIX)" >&2; exit 1; }

work=$(mktemp -d)
cleanup() {
    "$radius/radius-server.sh" stop "$work/server" --now || true
    "$radius/radius-server.sh" stop "$work/stock" --now || true
    "$radius/radius-server.sh" stop "$work/untrusted" --now || true
    [ -n "${NBK_KEEP_WORK:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT
windows_path() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

"$radius/make-pki.sh" "$work/pki"
umask 077
printf '%s\n' "wine-loopback-secret" >"$work/secret"
printf '%s\n' "wonderland" >"$work/password"
port=$("$radius/radius-server.sh" free-port)
"$radius/radius-server.sh" setup "$work/server" --pki "$work/pki" --port "$port" --secret-file "$work/secret" \
    --user alice@example.org --password-file "$work/password" >/dev/null
"$radius/radius-server.sh" start "$work/server" --openssl-prefix "$weak" >/dev/null

"$wine_run" "$prefix" "$bin/nbk_device_setup.exe" root-ca "$(windows_path "$work/pki/ca.der")"
"$wine_run" "$prefix" "$bin/nbk_device_setup.exe" pap-profile wine-pap "$(windows_path "$work/pki/ca.der")" \
    alice example.org "$(windows_path "$work/password")" resume

authenticate() {  # port, user-data file, expected "resumed" line
    local output status=0
    output=$("$wine_run" "$prefix" "$bin/nbk_framework.exe" --port "$1" \
        --secret-file "$(windows_path "$work/secret")" --profile wine-pap \
        --user-data "$(windows_path "$work/$2")" | tr -d '\r') || status=$?
    printf '%s\n' "$output"
    [ "$status" -eq 0 ] || { echo "radius-wine-test: the framework driver failed ($status)" >&2; return 1; }
    grep -qx "result 0" <<<"$output" && grep -qx "keys equal yes" <<<"$output" &&
        grep -qx "resumed $3" <<<"$output" || { echo "radius-wine-test: expected resumed $3" >&2; return 1; }
}

echo "== TLS 1.0 server: full authentication"
authenticate "$port" user-data no
echo "== TLS 1.0 server: resumed authentication"
authenticate "$port" user-data yes

stock_port=$("$radius/radius-server.sh" free-port)
"$radius/radius-server.sh" setup "$work/stock" --pki "$work/pki" --port "$stock_port" --secret-file "$work/secret" \
    --user alice@example.org --password-file "$work/password" --stock --cache >/dev/null
"$radius/radius-server.sh" start "$work/stock" >/dev/null
echo "== stock server: full authentication"
authenticate "$stock_port" stock-user-data no
echo "== stock server: resumed authentication"
authenticate "$stock_port" stock-user-data yes

echo "== a server of another CA, refused in the unknown-server dialog"
port=$("$radius/radius-server.sh" free-port)
"$radius/radius-server.sh" setup "$work/untrusted" --pki "$work/pki" --port "$port" --secret-file "$work/secret" \
    --user alice@example.org --password-file "$work/password" --untrusted-server >/dev/null
"$radius/radius-server.sh" start "$work/untrusted" --openssl-prefix "$weak" >/dev/null
"$wine_run" "$prefix" "$bin/nbk_device_setup.exe" pap-profile wine-ask "$(windows_path "$work/pki/ca.der")" \
    alice example.org "$(windows_path "$work/password")" ask
ask() {  # decision, then the expected "result", "keys equal" and "server dialog" lines
    local output
    output=$("$wine_run" "$prefix" --display "$bin/nbk_framework.exe" --port "$port" \
        --secret-file "$(windows_path "$work/secret")" --profile wine-ask \
        --user-data "$(windows_path "$work/asked-user-data")" "--$1-unknown-server" | tr -d '\r') || true
    printf '%s\n' "$output"
    grep -qx "result $2" <<<"$output" && grep -qx "keys equal $3" <<<"$output" &&
        grep -qx "server dialog $4" <<<"$output" || { echo "radius-wine-test: unexpected outcome" >&2; return 1; }
}
ask refuse 1223 no yes
echo "== the same server, accepted after installing its chain from the dialog"
ask accept 0 yes yes
echo "== the installed chain is trusted: no question any more"
ask refuse 0 yes no
echo "== no key pair left in the user's default container"
# A key imported into a context with a container would replace the pair the
# user keeps there; Wine names that container after the user.
user=$(id -un)
if awk -v want="[Software\\\\\\\\Wine\\\\\\\\Crypto\\\\\\\\RSA\\\\\\\\$user]" '
        /^\[/ { section = $1 " " } /^"(KeyExchange|Signature)KeyPair"/ && index(section, want " ") == 1 { found = 1 }
        END { exit found ? 0 : 1 }' "$prefix/user.reg"; then
    echo "radius-wine-test: an authentication left a key pair in the user's default container" >&2
    exit 1
fi
