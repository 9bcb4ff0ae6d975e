#!/usr/bin/env bash
# Runs the README's walk-through block exactly as a reader would paste it,
# from the repository root with this build's nimbrook on the PATH, and checks
# what a reader is promised: two successes, the second resumed, no secret in
# the output. Any server it leaves behind on a failure is stopped here.
#   readme_walk_through_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail

source_dir=${1:?usage: readme_walk_through_test.sh SOURCE_DIR BIN_DIR}
bin_dir=${2:?usage: readme_walk_through_test.sh SOURCE_DIR BIN_DIR}
work=$(mktemp -d)
cleanup() {
    local server
    for server in "$work"/*/server; do
        [ -d "$server" ] && "$source_dir/scripts/freeradius/radius-server.sh" stop "$server" --now || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

script=$(awk '/^<!-- end of walk-through -->/ { on = 0 } on { print } /^<!-- walk-through -->/ { on = 1 }' \
    "$source_dir/README.md" | sed 's/^    //')
[ -n "$script" ] || { echo "no walk-through block in README.md"; exit 1; }

cd "$source_dir"
status=0
output=$(env -u NBK_DEVICE_ROOT TMPDIR="$work" PATH="$bin_dir:$PATH" bash -euo pipefail -c "$script" 2>&1) || status=$?
printf '%s\n' "$output"
fail() { echo "readme walk-through: $*"; exit 1; }
[ "$status" -eq 0 ] || fail "the block ended with status $status"
for expected in "authentication 1: success" "handshake: full" "authentication 2: success" "handshake: resumed" \
    "MPPE keys: match the server's" "profile campus" "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvenholt" \
    "connection 'campus' forgotten" "TLS server Certificate" "subject: /O=Nimbrook Test/CN=radius.nimbrook.test" \
    "radius-server: FreeRADIUS listens on 127.0.0.1:" "added 1 certificate to ROOT" "profile 'campus' created" \
    "exported HKLM\\SOFTWARE\\Tarvenholt\\Nimbrook Client\\3.0.0\\Profiles to "; do
    grep -qF -- "$expected" <<<"$output" || fail "missing: $expected"
done
for secret in wonderland walk-through-secret; do
    ! grep -qF -- "$secret" <<<"$output" || fail "a secret was shown: $secret"
done
remaining=$(find "$work" -mindepth 1 -maxdepth 1 | wc -l)
[ "$remaining" -eq 0 ] || fail "the clean-up left files behind: $(ls "$work")"
echo "readme walk-through: ok"
