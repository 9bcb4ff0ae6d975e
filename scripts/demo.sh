#!/usr/bin/env bash
# The main job: builds what is needed, makes a throw-away PKI and a private
# FreeRADIUS configuration under a temporary directory (Debian's own, its TLS
# settings as shipped, run with the system OpenSSL; only the port, the client,
# the user and the certificate files changed, and its session cache turned on
# so that the second run can resume), starts FreeRADIUS on 127.0.0.1, creates
# a device with the test CA in its "ROOT" store and a profile, and
# authenticates twice through the module (a full handshake, then a resumed
# one), checking the MPPE keys against the server's. Stops the server and
# removes the temporary directory at the end, whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh
build=${NBK_DEMO_BUILD_DIR:-build/demo}
echo "== building in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNBK_BUILD_TESTS=OFF -DNBK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target nimbrook -j "${NBK_JOBS:-$(nproc)}"
nimbrook="$root/$build/bin/nimbrook"

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbrook-demo-XXXXXX")
server="$work/radius"
cleanup() {
    "$root/scripts/freeradius/radius-server.sh" stop "$server" || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "== test PKI and FreeRADIUS configuration in $work"
scripts/freeradius/make-pki.sh "$work/pki" >/dev/null
umask 077
head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' >"$work/secret"
head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' >"$work/password"
port=$(scripts/freeradius/radius-server.sh free-port)
scripts/freeradius/radius-server.sh setup "$server" --pki "$work/pki" --port "$port" \
    --secret-file "$work/secret" --user alice@example.org --password-file "$work/password" --stock --cache
echo "== starting FreeRADIUS on 127.0.0.1:$port (Debian's TLS settings, system OpenSSL)"
scripts/freeradius/radius-server.sh start "$server" >/dev/null

device="$work/device"
echo "== device root $device: the test CA in ROOT, profile 'campus'"
"$nimbrook" --device-root "$device" cert add ROOT "$work/pki/ca.pem"
"$nimbrook" --device-root "$device" profile create campus --user-name alice --domain example.org \
    --password-file "$work/password" --prompt-user 0 --allow-session-resumption 1 \
    --use-alternate-identity 1 --use-anonymous-identity 1 --trusted-ca "$work/pki/ca.pem"

status=0
# The first run keeps the module's user data (sealed) so that the second can
# re-authenticate and resume the TLS session.
echo "== connect, run 1"
"$nimbrook" --device-root "$device" connect --port "$port" --secret-file "$work/secret" \
    --connection campus --profile campus --non-interactive --keep-credentials-and-session || status=$?
echo "== connect, run 2"
"$nimbrook" --device-root "$device" connect --port "$port" --secret-file "$work/secret" \
    --connection campus --non-interactive --reauthenticate || status=$?
"$nimbrook" --device-root "$device" connection forget campus
echo "== stopping FreeRADIUS"
exit "$status"
