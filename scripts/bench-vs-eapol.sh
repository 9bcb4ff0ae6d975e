#!/usr/bin/env bash
# nimbrook connect beside Debian's eapol_test against private FreeRADIUS
# servers on 127.0.0.1 (EAP-TTLS, inner PAP), whole processes interleaved so
# both see the same machine, in two passes:
#   stock   Debian's FreeRADIUS with its TLS settings as shipped and the
#           system OpenSSL, no session cache: nimbrook speaks TLS 1.2 with
#           TLS_RSA_WITH_AES_128_CBC_SHA, eapol_test runs at its defaults
#           (its own suite choice, extended master secret, tickets); every
#           authentication is a full one.
#   TLS 1.0 the TLS 1.0 server with DES-CBC3-SHA only: eapol_test runs with the
#           private OpenSSL and a configuration that turns off extended master
#           secret, encrypt-then-MAC and tickets, so both clients take the
#           same TLS path; full and resumed, and nimbrook also resumes a
#           connection whose inner method is the device's EAP-MSCHAPv2.
# Prints medians, the ratios, and the machine's load. Not a test, never a gate.
#   scripts/bench-vs-eapol.sh [ROUNDS] [REPEAT]   (defaults 15 and 50)
# NBK_BENCH_EXTRA_ROOTS=N gives nimbrook's devices N more (unrelated) root
# CAs in ROOT, as a device ships with; eapol_test reads its one CA file.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
rounds=${1:-15}
repeat=${2:-50}
extra_roots=${NBK_BENCH_EXTRA_ROOTS:-0}
[[ $rounds =~ ^[0-9]+$ ]] && [ "$rounds" -gt 0 ] && [[ $repeat =~ ^[0-9]+$ ]] && [ "$repeat" -gt 1 ] &&
    [[ $extra_roots =~ ^[0-9]+$ ]] ||
    { echo "usage: [NBK_BENCH_EXTRA_ROOTS=N] bench-vs-eapol.sh [ROUNDS > 0] [REPEAT > 1]" >&2; exit 2; }
command -v eapol_test >/dev/null || { echo "bench-vs-eapol: eapol_test missing (scripts/setup.sh)" >&2; exit 1; }

weak_openssl=$(scripts/build-weak-openssl.sh | tail -n 1)
build=${NBK_BENCH_BUILD_DIR:-build/bench-eapol}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNBK_WEAK_OPENSSL_PREFIX="$weak_openssl" \
    -DNBK_BUILD_TESTS=OFF -DNBK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target nimbrook TV_NBK_CE tv_nbk_res eap_mschapv2 -j "${NBK_JOBS:-$(nproc)}" >/dev/null
nimbrook="$root/$build/bin/nimbrook"

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbrook-vs-eapol-XXXXXX")
kinds=(stock tls10)
cleanup() {
    for kind in "${kinds[@]}"; do "$root/scripts/freeradius/radius-server.sh" stop "$work/$kind/server" --now || true; done
    [ -n "${NBK_BENCH_KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
umask 077
scripts/freeradius/make-pki.sh "$work/pki" >/dev/null
: >"$work/extra-roots.pem"
for ((i = 1; i <= extra_roots; i++)); do
    openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -subj "/O=Bench/CN=Unrelated Root CA $i" -days 30 \
        -addext basicConstraints=critical,CA:TRUE 2>/dev/null >>"$work/extra-roots.pem"
done
# eapol_test takes the secret only on its command line: a throw-away one.
secret=$(openssl rand -hex 16)
printf '%s\n' "$secret" >"$work/secret"
openssl rand -hex 12 >"$work/password"
password=$(<"$work/password")

# Per server: its port and PID, and the connections of its device: "full"
# never resumes, "resumed" does (only where the server keeps sessions), and
# so does "resumed-inner", whose inner method is EAP-MSCHAPv2.
declare -A port server_pid names
names[stock]="full"
names[tls10]="full resumed resumed-inner"
for kind in "${kinds[@]}"; do
    mkdir -p "$work/$kind"
    port[$kind]=$(scripts/freeradius/radius-server.sh free-port)
    if [ "$kind" = stock ]; then
        scripts/freeradius/radius-server.sh setup "$work/$kind/server" --pki "$work/pki" --port "${port[$kind]}" \
            --secret-file "$work/secret" --user alice@example.org --password-file "$work/password" --stock
        scripts/freeradius/radius-server.sh start "$work/$kind/server" >/dev/null
    else
        scripts/freeradius/radius-server.sh setup "$work/$kind/server" --pki "$work/pki" --port "${port[$kind]}" \
            --secret-file "$work/secret" --user alice@example.org --password-file "$work/password" \
            --inner-eap-type mschapv2
        scripts/freeradius/radius-server.sh start "$work/$kind/server" --openssl-prefix "$weak_openssl" >/dev/null
    fi
    server_pid[$kind]=$(<"$work/$kind/server/server.pid")
    device="$work/$kind/device"
    "$nimbrook" --device-root "$device" cert add ROOT "$work/pki/ca.pem" >/dev/null
    if [ "$extra_roots" -gt 0 ]; then
        "$nimbrook" --device-root "$device" cert add ROOT "$work/extra-roots.pem" >/dev/null
    fi
    for name in ${names[$kind]}; do
        resume=$([ "$name" = full ] && echo 0 || echo 1)
        inner=()
        [ "$name" = resumed-inner ] && inner=(--inner-method EAP --inner-eap-type 26)
        "$nimbrook" --device-root "$device" profile create "$name" --user-name alice --domain example.org \
            --password-file "$work/password" --prompt-user 0 --allow-session-resumption "$resume" \
            --trusted-ca "$work/pki/ca.pem" "${inner[@]}" >/dev/null
        "$nimbrook" --device-root "$device" connect --port "${port[$kind]}" --secret-file "$work/secret" \
            --connection "$name" --profile "$name" --non-interactive --quiet --keep-credentials-and-session >/dev/null
    done
done

cat >"$work/tls10/openssl.cnf" <<'EOF'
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
eapol_conf() {  # file [extra settings]: what a user writes for TTLS with PAP
    printf '%s\n' "network={" "	ssid=\"bench\"" "	key_mgmt=WPA-EAP" "	eap=TTLS" \
        "	identity=\"alice@example.org\"" "	password=\"$password\"" "	ca_cert=\"$work/pki/ca.pem\"" \
        "	phase2=\"auth=PAP\"" "${@:2}" "}" >"$1"
}
eapol_conf "$work/tls10/eapol.conf" "	openssl_ciphers=\"DES-CBC3-SHA@SECLEVEL=0\"" \
    "	phase1=\"tls_disable_tlsv1_1=1 tls_disable_tlsv1_2=1 tls_disable_tlsv1_3=1\""
# Every TLS setting at eapol_test's default.
eapol_conf "$work/stock/eapol.conf"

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
# The commands below work on the server of $kind.
measure() { python3 "$work/measure.py" "${server_pid[$kind]}" "$work/last.log" "$@"; }

nim_connect() {  # connection [repeat]
    measure "$nimbrook" --device-root "$work/$kind/device" connect --port "${port[$kind]}" \
        --secret-file "$work/secret" --connection "$1" --non-interactive --quiet --reauthenticate --repeat "${2:-1}"
}
eapol() {  # reauthentications
    local -a environment=()
    [ "$kind" = tls10 ] && environment=(OPENSSL_CONF="$work/tls10/openssl.cnf" LD_LIBRARY_PATH="$weak_openssl/lib")
    measure env "${environment[@]}" eapol_test -c "$work/$kind/eapol.conf" -a 127.0.0.1 -p "${port[$kind]}" \
        -s "$secret" -r "$1" -t 10
}
check() {  # label result-line
    local code
    code=${2%% *}
    [ "$code" = 0 ] || { echo "bench-vs-eapol: $kind: $1 failed:" >&2; tail -n 20 "$work/last.log" >&2; exit 1; }
}
# The summary line of `connect --repeat`: client CPU and wall time per authentication.
summary_of() {
    sed -n 's/.* in \([0-9.]*\) s: .*client CPU \([0-9.]*\) ms per authentication/\1 \2/p' "$work/last.log"
}
nim_all() {  # kind count: the last nimbrook run made every authentication of that kind?
    local expected="($2 full, 0 resumed)"
    [ "$1" != full ] && expected="(0 full, $2 resumed)"
    grep -qF "$expected" "$work/last.log" ||
        echo "bench-vs-eapol: $kind: nimbrook's '$1' run did not make $2 $1 authentications" >&2
}
eapol_resumed() {  # how many handshakes of the last eapol_test run resumed
    grep -c 'Handshake finished - resumed=1' "$work/last.log" || true
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((round = 1; round <= rounds; round++)); do
    for kind in "${kinds[@]}"; do
        samples="$work/$kind/samples"
        # One authentication per process, full (and resumed).
        for name in ${names[$kind]}; do
            line=$(nim_connect "$name"); check "nimbrook connect" "$line"; nim_all "$name" 1
            echo "nim_process$([ "$name" = full ] || echo "_$name") $line" >>"$samples"
        done
        line=$(eapol 0); check "eapol_test" "$line"; echo "eapol_process $line" >>"$samples"
        # Many authentications in one process.
        for name in ${names[$kind]}; do
            line=$(nim_connect "$name" "$repeat"); check "nimbrook connect --repeat" "$line"
            nim_all "$name" "$repeat"
            read -r wall cpu < <(summary_of)
            echo "nim_repeat_$name $line $wall $cpu" >>"$samples"
        done
        line=$(eapol "$repeat"); check "eapol_test -r" "$line"
        resumed=$(eapol_resumed)
        if [ "$kind" = tls10 ] && [ "$resumed" -lt "$repeat" ]; then
            echo "bench-vs-eapol: $kind: eapol_test did not resume every reauthentication" >&2
        elif [ "$kind" = stock ] && [ "$resumed" -ne 0 ]; then
            echo "bench-vs-eapol: $kind: eapol_test resumed $resumed times with a server that keeps no sessions" >&2
        fi
        echo "eapol_repeat $line" >>"$samples"
    done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$work" "$repeat" "$rounds" "$(nproc)" "$load_before" "$load_after" "$extra_roots" <<'EOF'
import statistics, sys
work, repeat, rounds, cpus, load_before, load_after = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
extra_roots = int(sys.argv[7])
def read(kind):
    rows = {}
    for line in open(f"{work}/{kind}/samples"):
        name, *values = line.split()
        rows.setdefault(name, []).append([float(v) for v in values])
    return rows
# Columns: exit, client CPU ms, wall ms, server CPU ms [, loop wall s, loop client CPU ms per authentication].
def median(rows, name, column, per=1.0):
    return statistics.median(row[column] / per for row in rows[name])
# One more authentication in a running process: a process of many less a
# process of one, paired within each round, so neither the start nor the
# first authentication's one-time set-ups count. eapol_test -r N makes N
# more after its first, `connect --repeat N` N - 1.
def more(rows, many, one, column, count):
    return statistics.median((a[column] - b[column]) / count for a, b in zip(rows[many], rows[one]))
def ratio(a, b):
    return f"{a / b:.2f}x" if b > 0 else "n/a"
def line(label, nimbrook="", eapol="", quotient=""):
    print(f"{label:52} {nimbrook:>10} {eapol:>11} {quotient:>7}")
ms = lambda value: f"{value:.2f}"
print(f"nimbrook connect vs eapol_test, FreeRADIUS on loopback: {rounds} rounds, --repeat/-r {repeat}, {cpus} CPUs")
print(f"load average before {load_before}, after {load_after}")
if extra_roots:
    print(f"nimbrook's devices hold {extra_roots} more root CAs in ROOT")
full = {}
for kind, title in (("stock", "stock server (Debian's TLS settings, system OpenSSL, no session cache): "
                              "nimbrook TLS 1.2 AES-128-CBC-SHA, eapol_test at its defaults"),
                    ("tls10", "TLS 1.0 server (DES-CBC3-SHA, private OpenSSL): both clients on the same TLS 1.0 path")):
    rows = read(kind)
    print()
    print(title)
    line("median, ms", "nimbrook", "eapol_test", "ratio")
    nim_cpu, eapol_cpu = median(rows, "nim_process", 1), median(rows, "eapol_process", 1)
    line("client CPU, one full authentication per process", ms(nim_cpu), ms(eapol_cpu), ratio(nim_cpu, eapol_cpu))
    full_cpu = more(rows, "nim_repeat_full", "nim_process", 1, repeat - 1)
    full_server = more(rows, "nim_repeat_full", "nim_process", 3, repeat - 1)
    full[kind] = (full_cpu, nim_cpu)
    eapol_more_cpu = more(rows, "eapol_repeat", "eapol_process", 1, repeat)
    eapol_more_server = more(rows, "eapol_repeat", "eapol_process", 3, repeat)
    if kind == "stock":
        # Without a session cache eapol_test's further authentications are full ones too.
        line("client CPU, one more in a running process, full", ms(full_cpu), ms(eapol_more_cpu),
             ratio(full_cpu, eapol_more_cpu))
        loops = ("full",)
    else:
        resumed_cpu = more(rows, "nim_repeat_resumed", "nim_process_resumed", 1, repeat - 1)
        resumed_server = more(rows, "nim_repeat_resumed", "nim_process_resumed", 3, repeat - 1)
        line("client CPU, one more in a running process, full", ms(full_cpu))
        line("client CPU, one more in a running process, resumed", ms(resumed_cpu), ms(eapol_more_cpu),
             ratio(resumed_cpu, eapol_more_cpu))
        inner_cpu = more(rows, "nim_repeat_resumed-inner", "nim_process_resumed-inner", 1, repeat - 1)
        line("client CPU, one more resumed, inner EAP-MSCHAPv2", ms(inner_cpu), ms(eapol_more_cpu),
             ratio(inner_cpu, eapol_more_cpu))
        line("  resumed / full in a running process", ms(resumed_cpu / full_cpu))
        line("  resumed inner EAP-MSCHAPv2 / resumed PAP", ms(inner_cpu / resumed_cpu))
        loops = ("full", "resumed")
    line("server CPU per authentication, one per process", ms(median(rows, "nim_process", 3)),
         ms(median(rows, "eapol_process", 3)))
    if kind == "stock":
        line("server CPU per authentication, repeat", ms(full_server), ms(eapol_more_server))
    else:
        line("server CPU per authentication, repeat full / resumed", f"{full_server:5.2f}/{resumed_server:4.2f}",
             ms(eapol_more_server))
    # nimbrook's own summary: every authentication of the loop, the first included.
    for name in loops:
        loop_cpu = median(rows, f"nim_repeat_{name}", 5)
        loop_wall = median(rows, f"nim_repeat_{name}", 4, repeat / 1e3)
        loop_server = median(rows, f"nim_repeat_{name}", 3, repeat)
        line(f"summary of --repeat, first included, {name}", ms(loop_cpu))
        print(f"{'wall per authentication, repeat, ' + name:52} {loop_wall:10.2f}   = "
              f"{loop_wall / (loop_cpu + loop_server):.2f}x (client + server CPU)")
    line("wall, one full authentication per process", ms(median(rows, "nim_process", 2)),
         ms(median(rows, "eapol_process", 2)))
print()
print("nimbrook, a full authentication: TLS 1.2 with the stock server / TLS 1.0")
line("  client CPU, one more in a running process", ratio(full["stock"][0], full["tls10"][0]))
line("  client CPU, one per process", ratio(full["stock"][1], full["tls10"][1]))
EOF
