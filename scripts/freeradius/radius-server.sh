#!/usr/bin/env bash
# A private FreeRADIUS for tests, the demo and the benchmark, configured in a
# directory of our own from a copy of /etc/freeradius/3.0 and run by the
# Debian binary, in one of two kinds:
#
#   stock (--stock): the server as an administrator sets it up. Debian's own
#     configuration with its TLS settings untouched (TLS 1.2, cipher list
#     DEFAULT, the system OpenSSL at its security level, EAP-MD5 proposed
#     first outside and inside the tunnel, no session cache unless --cache);
#     only the listening port, the RADIUS client, the user and the server's
#     certificate files are changed, plus the daemon's directories below DIR
#     and two log lines of who authenticated.
#   TLS 1.0 (the default): EAP-TTLS over TLS 1.0 with DES-CBC3-SHA only
#     (inside: PAP, EAP-MD5 or EAP-MSCHAPv2, the inner EAP type offered first
#     set by --inner-eap-type), run with the private OpenSSL (3DES suites
#     enabled) on its library path.
#
#   radius-server.sh setup DIR --pki PKI --port PORT --secret-file FILE
#                    --user NAME --password-file FILE [--untrusted-server]
#                    [--server-certificate NAME] [--stock [--cache]]
#                    [--fragment-size N] [--no-cache] [--inner-eap-type md5|mschapv2]
#   radius-server.sh start DIR [--openssl-prefix PREFIX] [--debug]
#   radius-server.sh stop DIR [--now]
#   radius-server.sh free-port        a UDP port on 127.0.0.1 nobody holds now
#
# --fragment-size, --no-cache and --inner-eap-type are for the TLS 1.0 kind;
# --cache for the stock one. Secrets are read from files so they never show
# on a command line. The server listens on 127.0.0.1 only; start waits for
# its port, stop ends it by the PID that start recorded (SIGTERM, which takes
# FreeRADIUS a second or two; --now kills a throw-away server at once).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
templates="$here/templates"
die() { echo "radius-server: $*" >&2; exit 1; }

# Values that go into configuration text: plain tokens only.
check_token() { [[ $2 =~ ^[A-Za-z0-9._@-]+$ ]] || die "$1 may use only letters, digits and . _ @ -"; }

# Substituted by the shell itself: the secret and the password would show on
# the command line of an external tool such as sed.
shopt -u patsub_replacement 2>/dev/null || true  # '&' in a value stays '&'
render() {  # template output
    local text
    text=$(<"$templates/$1")
    text=${text//@STATE_DIR@/$state}
    text=${text//@RADDB_DIR@/$raddb}
    text=${text//@CERT_DIR@/$certs}
    text=${text//@PORT@/$port}
    text=${text//@SECRET@/$secret}
    text=${text//@FRAGMENT_SIZE@/$fragment}
    text=${text//@CACHE_ENABLE@/$cache}
    text=${text//@USER_NAME@/$user}
    text=${text//@USER_PASSWORD@/$password}
    text=${text//@INNER_EAP_TYPE@/$inner_type}
    printf '%s\n' "$text" >"$2"
}

udp_listening() {  # port: is 127.0.0.1:port bound?
    local hex
    hex=$(printf '0100007F:%04X' "$1")
    awk -v want="$hex" 'NR > 1 && $2 == want { found = 1 } END { exit !found }' /proc/net/udp
}

cmd_setup() {
    local dir=${1:?setup needs DIR}; shift
    local pki="" secret_file="" password_file="" untrusted=0 server_name="" stock=0 stock_cache=no tls10_only=""
    port="" user="" fragment=1024 cache=yes inner_type=md5
    while [ $# -gt 0 ]; do
        case $1 in
            --pki) pki=$2; shift 2 ;;
            --port) port=$2; shift 2 ;;
            --secret-file) secret_file=$2; shift 2 ;;
            --user) user=$2; shift 2 ;;
            --password-file) password_file=$2; shift 2 ;;
            --untrusted-server) untrusted=1; shift ;;
            --server-certificate) server_name=$2; shift 2 ;;
            --stock) stock=1; shift ;;
            --cache) stock_cache=yes; shift ;;
            --fragment-size) fragment=$2; tls10_only=$1; shift 2 ;;
            --no-cache) cache=no; tls10_only=$1; shift ;;
            --inner-eap-type) inner_type=$2; tls10_only=$1; shift 2 ;;
            *) die "unknown setup option: $1" ;;
        esac
    done
    [ "$stock" -eq 0 ] || [ -z "$tls10_only" ] || die "$tls10_only would change the stock server's settings"
    [ "$stock" -eq 1 ] || [ "$stock_cache" = no ] || die "--cache is for --stock (the TLS 1.0 server keeps sessions unless --no-cache)"
    [ -n "$pki" ] && [ -r "$pki/ca.pem" ] || die "--pki must name a directory made by make-pki.sh"
    [[ $port =~ ^[0-9]+$ ]] && [ "$port" -gt 0 ] && [ "$port" -lt 65536 ] || die "--port must be 1..65535"
    [[ $fragment =~ ^[0-9]+$ ]] && [ "$fragment" -ge 100 ] && [ "$fragment" -le 4000 ] || die "--fragment-size must be 100..4000"
    [ "$inner_type" = md5 ] || [ "$inner_type" = mschapv2 ] || die "--inner-eap-type is md5 or mschapv2"
    [ -r "$secret_file" ] || die "--secret-file is required"
    [ -r "$password_file" ] || die "--password-file is required"
    secret=$(<"$secret_file")
    password=$(<"$password_file")
    check_token "the shared secret" "$secret"
    check_token "the user name" "$user"
    check_token "the password" "$password"
    [ -d /etc/freeradius/3.0 ] || die "FreeRADIUS is not installed (/etc/freeradius/3.0 missing)"

    mkdir -p "$dir"
    chmod 700 "$dir"
    dir=$(cd "$dir" && pwd)
    raddb="$dir/raddb"
    state="$dir/state"
    certs="$dir/certs"
    rm -rf "$raddb" "$state" "$certs"
    cp -a /etc/freeradius/3.0 "$raddb"
    mkdir -p "$state/log/radacct" "$state/run" "$state/db/tlscache" "$state/tlscache" "$certs"
    local server=server
    [ "$untrusted" -eq 1 ] && server=untrusted-server
    if [ -n "$server_name" ]; then
        [[ $server_name =~ ^[a-z-]+$ ]] && [ -r "$pki/$server_name.key" ] || die "--server-certificate names no server of the PKI"
        server=$server_name
    fi
    # A server sends its chain when the PKI has one for it.
    local sent="$pki/$server.pem"
    [ -r "$pki/$server-chain.pem" ] && sent="$pki/$server-chain.pem"
    install -m 600 "$sent" "$certs/server.pem"
    install -m 600 "$pki/$server.key" "$certs/server.key"
    install -m 600 "$pki/ca.pem" "$certs/ca.pem"

    if [ "$stock" -eq 1 ]; then
        setup_stock
        echo system >"$dir/openssl"
    else
        setup_tls10
        echo private >"$dir/openssl"
    fi
    render clients.conf.in "$raddb/clients.conf"
    chmod -R go-rwx "$dir"
    echo "$port" >"$dir/port"
}

setup_tls10() {
    # Only what EAP-TTLS with inner PAP or EAP-MD5 needs.
    rm -f "$raddb"/mods-enabled/* "$raddb"/sites-enabled/*
    for module in always attr_filter pap mschap files expr; do
        ln -s "../mods-available/$module" "$raddb/mods-enabled/$module"
    done
    render eap.in "$raddb/mods-enabled/eap"
    render nimbrook_log.in "$raddb/mods-enabled/nimbrook_log"
    render default.in "$raddb/sites-enabled/default"
    render inner-tunnel.in "$raddb/sites-enabled/inner-tunnel"
    render radiusd.conf.in "$raddb/radiusd.conf"
    render users.in "$raddb/mods-config/files/authorize"
}

# Debian's configuration as it comes, changed only where an administrator
# must. Each edit checks that it found what it changes, so that a Debian
# update that moves a setting fails here instead of leaving it stock.
setup_stock() {
    edit_stock "$raddb/radiusd.conf" directories
    edit_stock "$(readlink -f "$raddb/mods-enabled/eap")" certificates
    edit_stock "$(readlink -f "$raddb/sites-enabled/default")" site outer_log
    edit_stock "$(readlink -f "$raddb/sites-enabled/inner-tunnel")" site inner_log
    render nimbrook_log.in "$raddb/mods-enabled/nimbrook_log"
    # The user goes before Debian's DEFAULT entries, as the file's own comments ask.
    local users="$raddb/mods-config/files/authorize"
    render users.in "$users.new"
    cat "$users" >>"$users.new"
    mv "$users.new" "$users"
}

edit_stock() {  # file what [log-module]
    local file=$1 what=$2 log=${3:-} edited
    edited=$(awk -v what="$what" -v state="$state" -v raddb="$raddb" -v certs="$certs" -v port="$port" \
                 -v cache="$stock_cache" -v logger="$log" -f "$here/stock-edit.awk" "$file") ||
        die "cannot make $(basename "$file") of /etc/freeradius/3.0 into a private server's ($what)"
    printf '%s\n' "$edited" >"$file"
}

weak_openssl_prefix() {
    if [ -n "${openssl_prefix:-}" ]; then echo "$openssl_prefix"; return; fi
    if [ -n "${NBK_WEAK_OPENSSL_PREFIX:-}" ]; then echo "$NBK_WEAK_OPENSSL_PREFIX"; return; fi
    "$here/../build-weak-openssl.sh" | tail -n 1
}

cmd_start() {
    local dir=${1:?start needs DIR}; shift
    local debug=0
    openssl_prefix=""
    while [ $# -gt 0 ]; do
        case $1 in
            --openssl-prefix) openssl_prefix=$2; shift 2 ;;
            --debug) debug=1; shift ;;
            *) die "unknown start option: $1" ;;
        esac
    done
    [ -r "$dir/raddb/radiusd.conf" ] || die "$dir holds no configuration; run setup first"
    [ ! -e "$dir/server.pid" ] || die "a server was started in $dir already; stop it first"
    local prefix port pid openssl=private
    [ -r "$dir/openssl" ] && openssl=$(<"$dir/openssl")
    # The stock server runs with the system's OpenSSL and its configuration.
    local -a environment=()
    if [ "$openssl" = private ]; then
        prefix=$(weak_openssl_prefix)
        [ -e "$prefix/lib/libssl.so.3" ] || die "no private OpenSSL at '$prefix'"
        environment=(LD_LIBRARY_PATH="$prefix/lib" OPENSSL_CONF=/dev/null)
    elif [ -n "$openssl_prefix" ]; then
        die "a stock server runs with the system OpenSSL; leave out --openssl-prefix"
    fi
    port=$(<"$dir/port")
    udp_listening "$port" && die "127.0.0.1:$port is already in use"
    local mode=-f
    [ "$debug" -eq 1 ] && mode=-X
    env "${environment[@]}" \
        setsid freeradius "$mode" -d "$dir/raddb" -l "$dir/state/log/radius.log" >"$dir/state/log/stdout.log" 2>&1 </dev/null &
    pid=$!
    echo "$pid" >"$dir/server.pid"
    # Ready once its port is bound; give up when it dies or after 15 s.
    local tries=0
    while ! udp_listening "$port"; do
        if ! alive "$pid"; then
            rm -f "$dir/server.pid"
            tail -n 30 "$dir/state/log/radius.log" "$dir/state/log/stdout.log" >&2 2>/dev/null || true
            die "FreeRADIUS exited during start"
        fi
        tries=$((tries + 1))
        [ "$tries" -lt 1500 ] || { kill "$pid" 2>/dev/null || true; rm -f "$dir/server.pid"; die "FreeRADIUS did not bind 127.0.0.1:$port"; }
        sleep 0.01
    done
    echo "$pid"
}

# Running, and not a zombie waiting for its parent (init) to reap it.
alive() {
    local state
    state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

cmd_stop() {
    local dir=${1:?stop needs DIR}
    local signal=TERM
    [ "${2:-}" = "--now" ] && signal=KILL
    [ -r "$dir/server.pid" ] || return 0
    local pid
    pid=$(<"$dir/server.pid")
    if [[ $pid =~ ^[0-9]+$ ]] && alive "$pid"; then
        kill -"$signal" "$pid" 2>/dev/null || true
        local tries=0
        while alive "$pid" && [ "$tries" -lt 500 ]; do sleep 0.01; tries=$((tries + 1)); done
        if alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
    fi
    rm -f "$dir/server.pid"
}

cmd_free_port() {
    local port tries=0
    while [ "$tries" -lt 200 ]; do
        port=$((20000 + RANDOM % 40000))
        udp_listening "$port" || { echo "$port"; return 0; }
        tries=$((tries + 1))
    done
    die "no free UDP port found"
}

command=${1:-}
shift || true
case $command in
    setup) cmd_setup "$@" ;;
    start) cmd_start "$@" ;;
    stop) cmd_stop "$@" ;;
    free-port) cmd_free_port ;;
    *) die "usage: radius-server.sh setup|start|stop DIR [options], or free-port" ;;
esac
