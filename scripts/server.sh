#!/usr/bin/env bash
# Start or stop a private MariaDB instance for the demo and the tests.
#
#   scripts/server.sh start DIR [--strict] [--port=N] [--tls=TLSDIR] [--server-option=OPT]...
#   scripts/server.sh stop DIR
#
# --port=N starts the server on that port of 127.0.0.1 (a test that restarts
# its own server uses it to come back where its clients look); without it a
# free port is picked. --server-option=OPT (repeatable) passes OPT, written as
# on the mariadbd command line, after the options of server.cnf, e.g.
# --server-option=--character-set-server=gbk.
#
# --tls=TLSDIR starts the server with TLS: TLSDIR holds ca.pem, server-cert.pem
# and server-key.pem; when it lacks them they are made there first with
# openssl (a throw-away CA and a server certificate for 127.0.0.1 and
# localhost, valid 30 days). env then also names the CA (VARDANE_SSL_CA).
# Add --server-option=--require-secure-transport=ON to refuse TCP
# connections without TLS (the socket stays usable without).
#
# DIR holds everything of the instance: data/ (data directory), mysqld.sock,
# mysqld.pid, mysqld.log and env. env is a sourceable KEY=value file with
# VARDANE_HOST, VARDANE_PORT, VARDANE_SOCKET, VARDANE_USER, VARDANE_PASSWORD,
# VARDANE_SERVER_PID (and VARDANE_SQL_MODE). It exists while the server runs.
#
# The server reads only scripts/server.cnf (no system option files), listens
# on 127.0.0.1 on a free port and never touches a system MariaDB service.
# The account vardane@127.0.0.1 / vardane@localhost gets a random password
# that is kept in DIR/password (mode 600) and reused on later starts. The OS
# user running this script can log in as itself (root: as root) through the
# socket without a password (unix_socket authentication).
set -euo pipefail

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
CNF="$SCRIPT_DIR/server.cnf"
STRICT_MODE="STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION"
DEFAULT_MODE="NO_ENGINE_SUBSTITUTION"

die() { echo "server.sh: $*" >&2; exit 1; }
say() { echo "server.sh: $*"; }

usage() {
    echo "usage: $0 start DIR [--strict] [--port=N] [--tls=TLSDIR] [--server-option=OPT]..." >&2
    echo "       $0 stop DIR" >&2
    exit 2
}

find_tool() {
    local t
    for t in "$@"; do
        if command -v "$t" >/dev/null 2>&1; then command -v "$t"; return 0; fi
        if [[ -x "/usr/sbin/$t" ]]; then echo "/usr/sbin/$t"; return 0; fi
    done
    return 1
}

# True when PID is a live mariadbd/mysqld that uses our data directory.
is_our_server() {
    local pid=$1 cmd
    [[ "$pid" =~ ^[0-9]+$ ]] || return 1
    [[ -r "/proc/$pid/cmdline" ]] || return 1
    cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
    [[ "$cmd" == *mariadbd* || "$cmd" == *mysqld* ]] || return 1
    [[ "$cmd" == *"--datadir=$DATADIR"* ]]
}

recorded_pid() {
    local pid=""
    if [[ -s "$DIR/mysqld.pid" ]]; then
        pid=$(tr -dc '0-9' <"$DIR/mysqld.pid")
    fi
    if [[ -z "$pid" && -f "$DIR/env" ]]; then
        pid=$(sed -n 's/^VARDANE_SERVER_PID=//p' "$DIR/env" | tr -dc '0-9')
    fi
    echo "$pid"
}

port_in_use() {
    local port=$1
    if command -v python3 >/dev/null 2>&1 && python3 -c 'pass' >/dev/null 2>&1; then
        python3 - "$port" <<'PY' >/dev/null 2>&1 && return 1 || return 0
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.close()
PY
    fi
    # Fallback: something answers on the port -> in use.
    (exec 3<>"/dev/tcp/127.0.0.1/$port") >/dev/null 2>&1
}

pick_port() {
    local port=$((20000 + RANDOM % 20001)) i
    for ((i = 0; i < 200; i++)); do
        if ! port_in_use "$port"; then echo "$port"; return 0; fi
        port=$((port + 1))
        ((port > 40000)) && port=20000
    done
    return 1
}

log_tail() {
    if [[ -f "$DIR/mysqld.log" ]]; then
        echo "---- last lines of $DIR/mysqld.log ----" >&2
        tail -n 30 "$DIR/mysqld.log" >&2 || true
    fi
}

# A socket path DIR/NAME unless that is too long for sun_path (107 characters);
# then a short directory under /tmp, recorded in DIR/RECORD.
short_socket_path() {
    local name=$1 record=$2 sock="$DIR/$1" d
    if ((${#sock} <= 100)); then echo "$sock"; return 0; fi
    if [[ -f "$DIR/$record" ]]; then
        d=$(cat "$DIR/$record")
        if [[ -d "$d" ]]; then echo "$d/$name"; return 0; fi
    fi
    d=$(mktemp -d /tmp/vardane-sock.XXXXXX) || return 1
    echo "$d" >"$DIR/$record"
    echo "$d/$name"
}

# The server's socket: DIR/mysqld.sock, or one in DIR/sockdir.
socket_path() { short_socket_path mysqld.sock sockdir; }

new_password() {
    local pw=""
    while ((${#pw} < 24)); do
        pw+=$(head -c 64 /dev/urandom | tr -dc 'A-Za-z0-9')
    done
    echo "${pw:0:24}"
}

# Makes a throw-away CA and a server certificate for 127.0.0.1/localhost in
# TLS_DIR unless all three files are there already.
make_tls_files() {
    local d=$1
    [[ -s "$d/ca.pem" && -s "$d/server-cert.pem" && -s "$d/server-key.pem" ]] && return 0
    command -v openssl >/dev/null 2>&1 || die "--tls needs openssl (scripts/setup.sh installs it)"
    mkdir -p "$d" || die "cannot create $d"
    (
        umask 077
        openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=vardane test CA" \
            -keyout "$d/ca-key.pem" -out "$d/ca.pem"
        openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
            -keyout "$d/server-key.pem" -out "$d/server.csr"
        printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$d/server.ext"
        openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca-key.pem" \
            -CAcreateserial -days 30 -extfile "$d/server.ext" -out "$d/server-cert.pem"
        rm -f "$d/server.csr" "$d/server.ext"
    ) >"$d/openssl.log" 2>&1 || { cat "$d/openssl.log" >&2; die "openssl could not make the certificates in $d"; }
}

cmd_start() {
    local strict=$1 mode osuser pid sock port attempt started=0 mariadbd
    local install_db admin client
    mariadbd=$(find_tool mariadbd mysqld) || die "mariadbd not found (install mariadb-server)"
    install_db=$(find_tool mariadb-install-db mysql_install_db) || die "mariadb-install-db not found"
    admin=$(find_tool mariadb-admin mysqladmin) || die "mariadb-admin not found (install mariadb-client)"
    client=$(find_tool mariadb mysql) || die "mariadb client not found (install mariadb-client)"
    [[ -r "$CNF" ]] || die "missing $CNF"
    if [[ -n "$TLS_DIR" ]]; then
        make_tls_files "$TLS_DIR"
        SERVER_OPTIONS=(--ssl-ca="$TLS_DIR/ca.pem" --ssl-cert="$TLS_DIR/server-cert.pem"
                        --ssl-key="$TLS_DIR/server-key.pem" "${SERVER_OPTIONS[@]}")
    fi

    mode=$DEFAULT_MODE
    [[ "$strict" == 1 ]] && mode=$STRICT_MODE
    osuser=$(id -un)

    if [[ -f "$DIR/env" ]]; then
        pid=$(recorded_pid)
        if [[ -n "$pid" ]] && is_our_server "$pid"; then
            say "server already running in $DIR (pid $pid); nothing to do"
            if ! grep -qx "VARDANE_SQL_MODE=$mode" "$DIR/env"; then
                echo "server.sh: warning: the running server was started with a different sql_mode;" \
                     "stop it first to change the mode" >&2
            fi
            return 0
        fi
        rm -f "$DIR/env"
    fi
    pid=$(recorded_pid)
    if [[ -n "$pid" ]] && is_our_server "$pid"; then
        die "a server for $DIR runs (pid $pid) but $DIR/env is missing; run: $0 stop $DIR"
    fi
    rm -f "$DIR/mysqld.pid"

    sock=$(socket_path) || die "cannot create a socket directory under /tmp"
    rm -f "$sock"

    local userarg=()
    [[ $EUID -eq 0 ]] && userarg=(--user=root)

    if [[ ! -d "$DATADIR/mysql" ]]; then
        rm -rf "$DATADIR"
        mkdir -p "$DATADIR"
        chmod 700 "$DATADIR"
        # A second try without native asynchronous I/O: on a busy machine the kernel's
        # limits for it can be used up by other servers.
        local try installed=0
        for try in "" --innodb-use-native-aio=0; do
            if "$install_db" --no-defaults --datadir="$DATADIR" "${userarg[@]}" \
                    --auth-root-authentication-method=socket --auth-root-socket-user="$osuser" \
                    --skip-test-db --skip-name-resolve ${try:+"$try"} \
                    >"$DIR/install.log" 2>&1 </dev/null; then
                installed=1
                break
            fi
            echo "server.sh: mariadb-install-db failed${try:+ (also with $try)}:" >&2
            grep -hiE "error|fail|abort" "$DIR/install.log" "$DATADIR"/*.err 2>/dev/null | tail -n 15 >&2 || true
            rm -rf "$DATADIR"
            mkdir -p "$DATADIR"
            chmod 700 "$DATADIR"
        done
        if ((!installed)); then
            rm -rf "$DATADIR"
            die "mariadb-install-db failed (see $DIR/install.log)"
        fi
    fi

    for ((attempt = 1; attempt <= 5; attempt++)); do
        if [[ -n "$FIXED_PORT" ]]; then
            port=$FIXED_PORT
        else
            port=$(pick_port) || die "no free TCP port found on 127.0.0.1"
        fi
        : >"$DIR/mysqld.log"
        # A temporary folder of its own: a server that starts removes every "#sql" file in
        # its temporary folder, so servers sharing /tmp would delete each other's tables.
        mkdir -p "$DIR/tmp"
        setsid "$mariadbd" --defaults-file="$CNF" \
            --datadir="$DATADIR" --socket="$sock" --port="$port" --tmpdir="$DIR/tmp" \
            --pid-file="$DIR/mysqld.pid" --log-error="$DIR/mysqld.log" \
            --bind-address=127.0.0.1 --sql-mode="$mode" "${userarg[@]}" \
            "${SERVER_OPTIONS[@]}" </dev/null >>"$DIR/mysqld.out" 2>&1 9>&- &
        local child=$! i alive=1
        for ((i = 0; i < 120; i++)); do
            if ! kill -0 "$child" 2>/dev/null; then alive=0; break; fi
            if [[ -S "$sock" ]] && "$admin" --no-defaults --socket="$sock" --user="$osuser" \
                    --connect-timeout=2 ping >/dev/null 2>&1 </dev/null; then
                started=1; break
            fi
            sleep 0.5
        done
        ((started)) && break
        if ((alive)); then
            kill -TERM "$child" 2>/dev/null || true
            sleep 2
            kill -KILL "$child" 2>/dev/null || true
            log_tail
            die "server did not answer within 60 s"
        fi
        wait "$child" 2>/dev/null || true
        if grep -qiE "address already in use|Do you already have another" "$DIR/mysqld.log"; then
            if [[ -n "$FIXED_PORT" ]]; then
                say "port $port is still taken, trying it again"
                sleep 1
            else
                say "port $port was taken, trying another one"
            fi
            continue
        fi
        log_tail
        die "server exited during start"
    done
    ((started)) || { log_tail; die "server did not start (ports taken)"; }

    pid=$(recorded_pid)
    [[ -n "$pid" ]] || pid=$child

    # Account for the library and the tests. The password survives restarts.
    local pw
    if [[ -s "$DIR/password" ]]; then
        pw=$(tr -dc 'A-Za-z0-9' <"$DIR/password")
    fi
    if [[ -z "${pw:-}" ]]; then
        pw=$(new_password)
        (umask 077; echo "$pw" >"$DIR/password")
    fi
    chmod 600 "$DIR/password"
    if ! "$client" --no-defaults --socket="$sock" --user="$osuser" --batch >/dev/null 2>"$DIR/setup.err" <<SQL
CREATE USER IF NOT EXISTS 'vardane'@'127.0.0.1';
CREATE USER IF NOT EXISTS 'vardane'@'localhost';
ALTER USER 'vardane'@'127.0.0.1' IDENTIFIED BY '$pw';
ALTER USER 'vardane'@'localhost' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON *.* TO 'vardane'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'vardane'@'localhost' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
    then
        cat "$DIR/setup.err" >&2 || true
        kill -TERM "$pid" 2>/dev/null || true
        die "could not create the vardane account"
    fi
    rm -f "$DIR/setup.err"

    local tmp="$DIR/env.tmp"
    (
        umask 077
        cat >"$tmp" <<ENV
VARDANE_HOST=127.0.0.1
VARDANE_PORT=$port
VARDANE_SOCKET=$sock
VARDANE_USER=vardane
VARDANE_PASSWORD=$pw
VARDANE_SERVER_PID=$pid
VARDANE_SQL_MODE=$mode
ENV
        [[ -z "$TLS_DIR" ]] || echo "VARDANE_SSL_CA=$TLS_DIR/ca.pem" >>"$tmp"
    )
    chmod 600 "$tmp"
    mv -f "$tmp" "$DIR/env"
    say "server running in $DIR (pid $pid, 127.0.0.1:$port, socket $sock, sql_mode $mode)"
    say "settings: $DIR/env"
}

cmd_stop() {
    local pid i
    pid=$(recorded_pid)
    if [[ -z "$pid" ]] || ! is_our_server "$pid"; then
        rm -f "$DIR/env" "$DIR/mysqld.pid"
        say "no server running in $DIR"
        return 0
    fi
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 60; i++)); do
        is_our_server "$pid" || break
        sleep 0.5
    done
    if is_our_server "$pid"; then
        echo "server.sh: server (pid $pid) did not stop within 30 s; killing it" >&2
        kill -KILL "$pid" 2>/dev/null || true
        for ((i = 0; i < 20; i++)); do
            is_our_server "$pid" || break
            sleep 0.25
        done
        is_our_server "$pid" && die "could not stop pid $pid"
    fi
    rm -f "$DIR/env" "$DIR/mysqld.pid"
    if [[ -f "$DIR/sockdir" ]]; then
        local d
        d=$(cat "$DIR/sockdir")
        if [[ "$d" == /tmp/vardane-sock.* && -d "$d" ]]; then
            rm -f "$d/mysqld.sock" "$d/mysqld.sock.lock"
            rmdir "$d" 2>/dev/null || true
        fi
        rm -f "$DIR/sockdir"
    fi
    say "server in $DIR stopped (pid $pid)"
}

# Sourced (scripts/cluster.sh does, for the helpers above): define, do nothing.
if [[ "${BASH_SOURCE[0]}" != "$0" ]]; then
    return 0
fi

[[ $# -ge 2 ]] || usage
ACTION=$1
DIR_ARG=$2
shift 2
STRICT=0
FIXED_PORT=""
TLS_DIR=""
SERVER_OPTIONS=()
for a in "$@"; do
    case "$a" in
        --strict) STRICT=1 ;;
        --port=*)
            FIXED_PORT=${a#--port=}
            [[ "$FIXED_PORT" =~ ^[0-9]+$ ]] && ((FIXED_PORT >= 1 && FIXED_PORT <= 65535)) || die "bad port: $a"
            ;;
        --server-option=?*) SERVER_OPTIONS+=("${a#--server-option=}") ;;
        --tls=?*)
            TLS_DIR=${a#--tls=}
            mkdir -p "$TLS_DIR" && TLS_DIR=$(cd "$TLS_DIR" && pwd -P) || die "cannot use $a"
            ;;
        *) usage ;;
    esac
done

case "$ACTION" in
    start)
        mkdir -p "$DIR_ARG" || die "cannot create $DIR_ARG"
        ;;
    stop)
        if [[ ! -d "$DIR_ARG" ]]; then say "no server running in $DIR_ARG"; exit 0; fi
        ;;
    *) usage ;;
esac
DIR=$(cd "$DIR_ARG" && pwd -P)
DATADIR="$DIR/data"
chmod 700 "$DIR" 2>/dev/null || true

# One start/stop at a time per DIR.
if command -v flock >/dev/null 2>&1; then
    exec 9>"$DIR/.lock"
    flock -w 120 9 || die "another server.sh is busy with $DIR"
fi

case "$ACTION" in
    start) cmd_start "$STRICT" ;;
    stop) cmd_stop ;;
esac
