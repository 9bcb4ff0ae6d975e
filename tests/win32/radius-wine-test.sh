#!/usr/bin/env bash
# A full and then a resumed authentication of the Win32 module under Wine,
# driven by the Win32 framework driver against a private FreeRADIUS on
# 127.0.0.1; both must end with the MPPE keys of the Access-Accept.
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
    alice example.org "$(windows_path "$work/password")" 1

authenticate() {  # expected "resumed" line
    local output status=0
    output=$("$wine_run" "$prefix" "$bin/nbk_framework.exe" --port "$port" \
        --secret-file "$(windows_path "$work/secret")" --profile wine-pap \
        --user-data "$(windows_path "$work/user-data")" | tr -d '\r') || status=$?
    printf '%s\n' "$output"
    [ "$status" -eq 0 ] || { echo "radius-wine-test: the framework driver failed ($status)" >&2; return 1; }
    grep -qx "result 0" <<<"$output" && grep -qx "keys equal yes" <<<"$output" &&
        grep -qx "resumed $1" <<<"$output" || { echo "radius-wine-test: expected resumed $1" >&2; return 1; }
}

echo "== full authentication"
authenticate no
echo "== resumed authentication"
authenticate yes
