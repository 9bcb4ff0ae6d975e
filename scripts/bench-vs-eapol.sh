#!/usr/bin/env bash
# nimbrook connect beside Debian's eapol_test against one private FreeRADIUS
# on 127.0.0.1 (EAP-TTLS, TLS 1.0 with DES-CBC3-SHA, inner PAP; nimbrook
# also resumes a connection whose inner method is EAP-MSCHAPv2), whole
# processes interleaved so both see the same machine. eapol_test runs with the
# private OpenSSL and a configuration that turns off extended master secret,
# encrypt-then-MAC and tickets, so both clients take the same TLS path.
# Prints medians, the ratios, and the machine's load. Not a test, never a gate.
#   scripts/bench-vs-eapol.sh [ROUNDS] [REPEAT]   (defaults 15 and 50)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
rounds=${1:-15}
repeat=${2:-50}
[[ $rounds =~ ^[0-9]+$ ]] && [ "$rounds" -gt 0 ] && [[ $repeat =~ ^[0-9]+$ ]] && [ "$repeat" -gt 1 ] ||
    { echo "usage: bench-vs-eapol.sh [ROUNDS > 0] [REPEAT > 1]" >&2; exit 2; }
command -v eapol_test >/dev/null || { echo "bench-vs-eapol: eapol_test missing (scripts/setup.sh)" >&2; exit 1; }

weak_openssl=$(scripts/build-weak-openssl.sh | tail -n 1)
build=${NBK_BENCH_BUILD_DIR:-build/bench-eapol}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNBK_WEAK_OPENSSL_PREFIX="$weak_openssl" \
    -DNBK_BUILD_TESTS=OFF -DNBK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target nimbrook TV_NBK_CE tv_nbk_res eap_mschapv2 -j "${NBK_JOBS:-$(nproc)}" >/dev/null
nimbrook="$root/$build/bin/nimbrook"

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbrook-vs-eapol-XXXXXX")
cleanup() {
    "$root/scripts/freeradius/radius-server.sh" stop "$work/server" --now || true
    [ -n "${NBK_BENCH_KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
umask 077
scripts/freeradius/make-pki.sh "$work/pki" >/dev/null
# eapol_test takes the secret only on its command line: a throw-away one.
secret=$(openssl rand -hex 16)
printf '%s\n' "$secret" >"$work/secret"
openssl rand -hex 12 >"$work/password"
password=$(<"$work/password")

port=$(scripts/freeradius/radius-server.sh free-port)
scripts/freeradius/radius-server.sh setup "$work/server" --pki "$work/pki" --port "$port" \
    --secret-file "$work/secret" --user alice@example.org --password-file "$work/password" \
    --inner-eap-type mschapv2
server_pid=$(scripts/freeradius/radius-server.sh start "$work/server" --openssl-prefix "$weak_openssl")

# Three connections on one device: "full" never resumes, "resumed" does, and
# so does "resumed-inner", whose inner method is the device's EAP-MSCHAPv2.
device="$work/device"
"$nimbrook" --device-root "$device" cert add ROOT "$work/pki/ca.pem" >/dev/null
for name in full resumed resumed-inner; do
    resume=1 inner=()
    [ "$name" = full ] && resume=0
    [ "$name" = resumed-inner ] && inner=(--inner-method EAP --inner-eap-type 26)
    "$nimbrook" --device-root "$device" profile create "$name" --user-name alice --domain example.org \
        --password-file "$work/password" --prompt-user 0 --allow-session-resumption "$resume" \
        --trusted-ca "$work/pki/ca.pem" "${inner[@]}" >/dev/null
    "$nimbrook" --device-root "$device" connect --port "$port" --secret-file "$work/secret" \
        --connection "$name" --profile "$name" --non-interactive --quiet --keep-credentials-and-session >/dev/null
done

cat >"$work/openssl.cnf" <<'EOF'
openssl_conf = bench_init
[bench_init]
ssl_conf = bench_ssl
[bench_ssl]
system_default = bench_tls
[bench_tls]
Options = -ExtendedMasterSecret, -EncryptThenMac, -SessionTicket
MinProtocol = TLSv1
MaxProtocol = TLSv1
CipherString = DES-CBC3-SHA@SECLEVEL=0
EOF
cat >"$work/eapol.conf" <<EOF
network={
	ssid="bench"
	key_mgmt=WPA-EAP
	eap=TTLS
	identity="alice@example.org"
	password="$password"
	ca_cert="$work/pki/ca.pem"
	phase2="auth=PAP"
	openssl_ciphers="DES-CBC3-SHA@SECLEVEL=0"
	phase1="tls_disable_tlsv1_1=1 tls_disable_tlsv1_2=1 tls_disable_tlsv1_3=1"
}
EOF

# One run of a command: its own CPU (user + system, from wait4), its wall
# time and the server's CPU meanwhile (all threads, from schedstat), in ms.
cat >"$work/measure.py" <<'EOF'
import glob, os, subprocess, sys, time
server, log = sys.argv[1], sys.argv[2]
def server_ns():
    total = 0
    for path in glob.glob(f"/proc/{server}/task/*/schedstat"):
        try:
            total += int(open(path).read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total
before, start = server_ns(), time.monotonic()
with open(log, "wb") as out:
    child = subprocess.Popen(sys.argv[3:], stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
wall, after = time.monotonic() - start, server_ns()
code = os.waitstatus_to_exitcode(status)
print(f"{code} {(usage.ru_utime + usage.ru_stime) * 1e3:.3f} {wall * 1e3:.3f} {(after - before) / 1e6:.3f}")
EOF
measure() { python3 "$work/measure.py" "$server_pid" "$work/last.log" "$@"; }

nim_connect() {  # connection [repeat]
    measure "$nimbrook" --device-root "$device" connect --port "$port" --secret-file "$work/secret" \
        --connection "$1" --non-interactive --quiet --reauthenticate --repeat "${2:-1}"
}
eapol() {  # reauthentications
    OPENSSL_CONF="$work/openssl.cnf" LD_LIBRARY_PATH="$weak_openssl/lib" \
        measure eapol_test -c "$work/eapol.conf" -a 127.0.0.1 -p "$port" -s "$secret" -r "$1" -t 10
}
check() {  # label result-line
    local code
    code=${2%% *}
    [ "$code" = 0 ] || { echo "bench-vs-eapol: $1 failed:" >&2; tail -n 20 "$work/last.log" >&2; exit 1; }
}
# The summary line of `connect --repeat`: client CPU and wall time per authentication.
summary_of() {
    sed -n 's/.* in \([0-9.]*\) s: .*client CPU \([0-9.]*\) ms per authentication/\1 \2/p' "$work/last.log"
}
nim_all() {  # kind count: the last nimbrook run made every authentication of that kind?
    local expected="($2 full, 0 resumed)"
    [ "$1" != full ] && expected="(0 full, $2 resumed)"
    grep -qF "$expected" "$work/last.log" ||
        echo "bench-vs-eapol: nimbrook's '$1' run did not make $2 $1 authentications" >&2
}
eapol_resumed() {  # the last run resumed every reauthentication?
    local resumed
    resumed=$(grep -c 'Handshake finished - resumed=1' "$work/last.log" || true)
    [ "$resumed" -ge "$1" ]
}

samples="$work/samples"
: >"$samples"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((round = 1; round <= rounds; round++)); do
    # One authentication per process, full and resumed.
    line=$(nim_connect full); check "nimbrook connect" "$line"; nim_all full 1; echo "nim_process $line" >>"$samples"
    line=$(nim_connect resumed); check "nimbrook connect" "$line"; nim_all resumed 1
    echo "nim_process_resumed $line" >>"$samples"
    line=$(nim_connect resumed-inner); check "nimbrook connect" "$line"; nim_all resumed-inner 1
    echo "nim_process_resumed-inner $line" >>"$samples"
    line=$(eapol 0); check "eapol_test" "$line"; echo "eapol_process $line" >>"$samples"
    # Many authentications in one process.
    for name in full resumed resumed-inner; do
        line=$(nim_connect "$name" "$repeat"); check "nimbrook connect --repeat" "$line"; nim_all "$name" "$repeat"
        read -r wall cpu < <(summary_of)
        echo "nim_repeat_$name $line $wall $cpu" >>"$samples"
    done
    line=$(eapol "$repeat"); check "eapol_test -r" "$line"
    eapol_resumed "$repeat" || echo "bench-vs-eapol: eapol_test did not resume every reauthentication" >&2
    echo "eapol_repeat $line" >>"$samples"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$samples" "$repeat" "$rounds" "$(nproc)" "$load_before" "$load_after" <<'EOF'
import statistics, sys
path, repeat, rounds, cpus, load_before, load_after = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
rows = {}
for line in open(path):
    kind, *values = line.split()
    rows.setdefault(kind, []).append([float(v) for v in values])
def median(kind, column, per=1.0):
    return statistics.median(row[column] / per for row in rows[kind])
# Columns: exit, client CPU ms, wall ms, server CPU ms [, loop wall s, loop client CPU ms per authentication].
nim_cpu, nim_server = median("nim_process", 1), median("nim_process", 3)
eapol_cpu, eapol_server = median("eapol_process", 1), median("eapol_process", 3)
# One more authentication in a running process: a process of many less a
# process of one, paired within each round, so neither the start nor the
# first authentication's one-time set-ups count. eapol_test -r N makes N
# more after its first, `connect --repeat N` N - 1.
def more(many, one, column, count):
    return statistics.median((a[column] - b[column]) / count for a, b in zip(rows[many], rows[one]))
full_cpu = more("nim_repeat_full", "nim_process", 1, repeat - 1)
resumed_cpu = more("nim_repeat_resumed", "nim_process_resumed", 1, repeat - 1)
inner_cpu = more("nim_repeat_resumed-inner", "nim_process_resumed-inner", 1, repeat - 1)
full_server = more("nim_repeat_full", "nim_process", 3, repeat - 1)
resumed_server = more("nim_repeat_resumed", "nim_process_resumed", 3, repeat - 1)
eapol_resumed_cpu = more("eapol_repeat", "eapol_process", 1, repeat)
eapol_resumed_server = more("eapol_repeat", "eapol_process", 3, repeat)
# nimbrook's own summary: every authentication of the loop, the first included.
loop_full_cpu, loop_resumed_cpu = median("nim_repeat_full", 5), median("nim_repeat_resumed", 5)
loop_full_wall = median("nim_repeat_full", 4, repeat / 1e3)
loop_resumed_wall = median("nim_repeat_resumed", 4, repeat / 1e3)
loop_full_server = median("nim_repeat_full", 3, repeat)
loop_resumed_server = median("nim_repeat_resumed", 3, repeat)
print(f"nimbrook connect vs eapol_test, one FreeRADIUS on loopback: {rounds} rounds, --repeat/-r {repeat}, {cpus} CPUs")
print(f"load average before {load_before}, after {load_after}")
print(f"{'median, ms':52} {'nimbrook':>10} {'eapol_test':>11} {'ratio':>7}")
print(f"{'client CPU, one full authentication per process':52} {nim_cpu:10.2f} {eapol_cpu:11.2f} {nim_cpu / eapol_cpu:6.2f}x")
print(f"{'client CPU, one more in a running process, full':52} {full_cpu:10.2f} {'':11}")
print(f"{'client CPU, one more in a running process, resumed':52} {resumed_cpu:10.2f} {eapol_resumed_cpu:11.2f} {resumed_cpu / eapol_resumed_cpu if eapol_resumed_cpu > 0 else float('nan'):6.2f}x")
print(f"{'client CPU, one more resumed, inner EAP-MSCHAPv2':52} {inner_cpu:10.2f} {eapol_resumed_cpu:11.2f} {inner_cpu / eapol_resumed_cpu if eapol_resumed_cpu > 0 else float('nan'):6.2f}x")
print(f"{'  resumed / full in a running process':52} {resumed_cpu / full_cpu:10.2f}")
print(f"{'  resumed inner EAP-MSCHAPv2 / resumed PAP':52} {inner_cpu / resumed_cpu:10.2f}")
print(f"{'server CPU per authentication, one per process':52} {nim_server:10.2f} {eapol_server:11.2f}")
print(f"{'server CPU per authentication, repeat full / resumed':52} {full_server:5.2f}/{resumed_server:4.2f} {eapol_resumed_server:11.2f}")
print(f"{'summary of --repeat, first included, full / resumed':52} {loop_full_cpu:5.2f}/{loop_resumed_cpu:4.2f}")
print(f"{'wall per authentication, repeat, full':52} {loop_full_wall:10.2f}   = {loop_full_wall / (loop_full_cpu + loop_full_server):.2f}x (client + server CPU)")
print(f"{'wall per authentication, repeat, resumed':52} {loop_resumed_wall:10.2f}   = {loop_resumed_wall / (loop_resumed_cpu + loop_resumed_server):.2f}x (client + server CPU)")
print(f"{'wall, one full authentication per process':52} {median('nim_process', 2):10.2f} {median('eapol_process', 2):11.2f}")
EOF
