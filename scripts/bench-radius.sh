#!/usr/bin/env bash
# Authentications per second and client CPU per authentication against a
# private FreeRADIUS on 127.0.0.1, full handshakes and resumed ones, through
# `nimbrook connect --repeat N`. Not a test: it prints figures.
#   scripts/bench-radius.sh [N]          (default N = 200)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
count=${1:-200}
[[ $count =~ ^[0-9]+$ ]] && [ "$count" -gt 0 ] || { echo "usage: bench-radius.sh [N]" >&2; exit 2; }

weak_openssl=$(scripts/build-weak-openssl.sh | tail -n 1)
build=${NBK_BENCH_BUILD_DIR:-build/bench-radius}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNBK_WEAK_OPENSSL_PREFIX="$weak_openssl" \
    -DNBK_BUILD_TESTS=OFF -DNBK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target nimbrook -j "${NBK_JOBS:-$(nproc)}" >/dev/null
nimbrook="$root/$build/bin/nimbrook"

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbrook-bench-XXXXXX")
cleanup() {
    for name in full resumed; do "$root/scripts/freeradius/radius-server.sh" stop "$work/$name" --now || true; done
    rm -rf "$work"
}
trap cleanup EXIT
scripts/freeradius/make-pki.sh "$work/pki" >/dev/null
umask 077
echo bench-secret >"$work/secret"
echo bench-password >"$work/password"

# Resumed: the server keeps sessions and the profile allows resumption.
# Full: the profile does not resume (every run makes a new TLS session).
run() {  # name resumption server-cache-option
    local name=$1 resume=$2 cache=$3 port device
    port=$(scripts/freeradius/radius-server.sh free-port)
    scripts/freeradius/radius-server.sh setup "$work/$name" --pki "$work/pki" --port "$port" \
        --secret-file "$work/secret" --user alice@example.org --password-file "$work/password" $cache
    scripts/freeradius/radius-server.sh start "$work/$name" --openssl-prefix "$weak_openssl" >/dev/null
    device="$work/device-$name"
    "$nimbrook" --device-root "$device" cert add ROOT "$work/pki/ca.pem" >/dev/null
    "$nimbrook" --device-root "$device" profile create bench --user-name alice --domain example.org \
        --password-file "$work/password" --prompt-user 0 --allow-session-resumption "$resume" \
        --trusted-ca "$work/pki/ca.pem"
    # One warm-up run makes the session the resumed runs continue.
    "$nimbrook" --device-root "$device" connect --port "$port" --secret-file "$work/secret" \
        --connection bench --profile bench --non-interactive --quiet --keep-credentials-and-session >/dev/null
    local summary
    summary=$("$nimbrook" --device-root "$device" connect --port "$port" --secret-file "$work/secret" \
        --connection bench --non-interactive --quiet --reauthenticate --repeat "$count" | tail -n 1)
    printf '%-8s %s\n' "$name:" "$summary"
    scripts/freeradius/radius-server.sh stop "$work/$name" --now
}

echo "nimbrook connect --repeat $count against FreeRADIUS on loopback ($(nproc) CPUs)"
run full 0 --no-cache
run resumed 1 ""
