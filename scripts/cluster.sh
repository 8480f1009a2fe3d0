#!/usr/bin/env bash
# Start or stop a private three-node MariaDB Galera cluster with an HAProxy in
# front, for the cluster tests.
#
#   scripts/cluster.sh start DIR
#   scripts/cluster.sh stop DIR
#   scripts/cluster.sh check      (exit 0 when everything a cluster needs is installed,
#                                  else 1 and what is missing on standard output)
#
# DIR holds everything: nodeN/ (N = 1, 2, 3: data/, my.cnf, mysqld.sock,
# mysqld.pid, mysqld.log), haproxy.cfg, haproxy.pid, haproxy.log, the stats
# socket haproxy.sock, layout (ports and cluster name, kept across restarts),
# password (mode 600) and env. env is a sourceable KEY=value file (mode 600)
# that exists while the cluster runs:
#
#   VARDANE_CLUSTER_HOST, VARDANE_CLUSTER_PORT   the proxy's address
#   VARDANE_CLUSTER_USER, VARDANE_CLUSTER_PASSWORD
#   VARDANE_CLUSTER_NODES (3), VARDANE_CLUSTER_DIR, VARDANE_CLUSTER_SQL_MODE
#   VARDANE_CLUSTER_NODEn_NAME, _PORT, _SOCKET, _PID     for n = 1, 2, 3
#   VARDANE_CLUSTER_HAPROXY_PID, VARDANE_CLUSTER_HAPROXY_SOCKET
#
# Every node listens on 127.0.0.1 only: its MariaDB port, its Galera port,
# its IST port and its state-transfer port. The first node of a new cluster
# bootstraps it (--wsrep-new-cluster); the others join it and get their data
# from a donor with mariabackup (the rsync method does not work as root: its
# daemon then runs as nobody and cannot write the private data folders).
# start returns when all three nodes report wsrep_cluster_size=3 and Synced
# and the proxy sees all three up. HAProxy (TCP mode, MySQL health check with
# the account haproxy_check, which has no password and no privileges) sends
# new connections to node1 while it is up, else to node2, else node3, and
# closes the sessions of a node that it marks down.
#
# start is also the repair: on a running cluster it starts every node that is
# not running and the proxy if it is gone, and rewrites env with the new
# PIDs. A node that was killed reads its position from its data first
# (--wsrep-recover), so it takes only the transactions it missed (IST) while
# the others still hold them. stop stops only the processes that it started
# for DIR (by PID, checked against DIR's own configuration files). No system
# service is used or started; the nodes read only DIR/nodeN/my.cnf, which
# includes scripts/server.cnf.
set -euo pipefail

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The helpers of the single server: find_tool, port_in_use, new_password, socket_path.
# shellcheck source=server.sh
. "$SCRIPT_DIR/server.sh"
CNF="$SCRIPT_DIR/server.cnf"
MODE="NO_ENGINE_SUBSTITUTION"
NODES=(1 2 3)
# Seconds a node may take to start and reach Synced (a joiner includes its state transfer).
NODE_START_SECONDS=180
# Seconds the whole cluster, and then the proxy, may take to agree that all nodes are there.
# Bounds only: on a machine that is busy with other work all of it takes longer.
SETTLE_SECONDS=180

die() { echo "cluster.sh: $*" >&2; exit 1; }
say() { echo "cluster.sh: $*"; }

usage() {
    echo "usage: $0 start DIR" >&2
    echo "       $0 stop DIR" >&2
    echo "       $0 check" >&2
    exit 2
}

find_provider() {
    local p
    for p in /usr/lib/galera/libgalera_smm.so /usr/lib/libgalera_smm.so \
             /usr/lib/galera-4/libgalera_smm.so /usr/lib64/galera-4/libgalera_smm.so \
             /usr/lib64/galera/libgalera_smm.so; do
        if [[ -r "$p" ]]; then echo "$p"; return 0; fi
    done
    return 1
}

node_dir() { echo "$DIR/node$1"; }

# True when PID is a live mariadbd of node N of this DIR.
is_our_node() {
    local pid=$1 n=$2 cmd
    [[ "$pid" =~ ^[0-9]+$ && -r "/proc/$pid/cmdline" ]] || return 1
    cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
    [[ "$cmd" == *mariadbd* || "$cmd" == *mysqld* ]] || return 1
    [[ "$cmd" == *"--defaults-file=$(node_dir "$n")/my.cnf "* ]]
}

# True when PID is a live haproxy that runs this DIR's configuration.
is_our_proxy() {
    local pid=$1 cmd
    [[ "$pid" =~ ^[0-9]+$ && -r "/proc/$pid/cmdline" ]] || return 1
    cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
    [[ "$cmd" == *haproxy* && "$cmd" == *"-f $DIR/haproxy.cfg "* ]]
}

pid_from_file() {
    [[ -s "$1" ]] && tr -dc '0-9' <"$1" || true
}

node_pid() {
    local pid
    pid=$(pid_from_file "$(node_dir "$1")/mysqld.pid")
    if [[ -n "$pid" ]] && is_our_node "$pid" "$1"; then echo "$pid"; fi
}

proxy_pid() {
    local pid
    pid=$(pid_from_file "$DIR/haproxy.pid")
    if [[ -n "$pid" ]] && is_our_proxy "$pid"; then echo "$pid"; fi
}

node_socket() { DIR=$(node_dir "$1") socket_path; }

# Runs SQL (from standard input, or -e) on node N through its socket as the OS user
# (unix_socket login); prints the rows.
node_sql() {
    local n=$1 sock
    shift
    sock=$(node_socket "$n")
    "$CLIENT" --no-defaults --socket="$sock" --user="$OSUSER" --connect-timeout=10 \
        --batch --skip-column-names "$@"
}

node_status() {
    { node_sql "$1" -e "SHOW GLOBAL STATUS LIKE '$2'" </dev/null 2>/dev/null || true; } | awk '{print $2}'
}

node_log_tail() {
    local log
    log="$(node_dir "$1")/mysqld.log"
    if [[ -f "$log" ]]; then
        echo "---- last lines of $log ----" >&2
        tail -n 40 "$log" >&2 || true
    fi
}

# A free port of 127.0.0.1 below the kernel's ephemeral range, not in the list given.
pick_free_port() {
    local port i taken
    for ((i = 0; i < 400; i++)); do
        port=$((20000 + RANDOM % 12000))
        taken=0
        for t in "$@"; do [[ "$t" == "$port" ]] && taken=1; done
        ((taken)) && continue
        port_in_use "$port" && continue
        echo "$port"
        return 0
    done
    return 1
}

# Picks every port of the cluster anew and writes DIR/layout.
new_layout() {
    local chosen=() n p kind name
    name=${CLUSTER_NAME:-vardane_$(new_password | cut -c1-8)}
    {
        echo "CLUSTER_NAME=$name"
        p=$(pick_free_port "${chosen[@]}") || die "no free TCP port found on 127.0.0.1"
        chosen+=("$p")
        echo "PROXY_PORT=$p"
        for n in "${NODES[@]}"; do
            for kind in PORT GALERA IST SST; do
                p=$(pick_free_port "${chosen[@]}") || die "no free TCP port found on 127.0.0.1"
                chosen+=("$p")
                echo "NODE${n}_$kind=$p"
            done
        done
    } >"$DIR/layout.tmp"
    mv -f "$DIR/layout.tmp" "$DIR/layout"
}

load_layout() {
    local line key value
    while IFS= read -r line; do
        [[ "$line" =~ ^([A-Z0-9_]+)=([A-Za-z0-9_]+)$ ]] || continue
        key=${BASH_REMATCH[1]}
        value=${BASH_REMATCH[2]}
        printf -v "$key" '%s' "$value"
    done <"$DIR/layout"
}

layout_var() { local v="NODE$1_$2"; echo "${!v}"; }

# True when none of the cluster's ports is taken (checked before a start from nothing).
layout_ports_free() {
    local n kind
    port_in_use "$PROXY_PORT" && return 1
    for n in "${NODES[@]}"; do
        for kind in PORT GALERA IST SST; do
            port_in_use "$(layout_var "$n" "$kind")" && return 1
        done
    done
    return 0
}

write_node_cnf() {
    local n=$1 nd sock addr="" m
    nd=$(node_dir "$n")
    sock=$(node_socket "$n")
    for m in "${NODES[@]}"; do
        addr+="${addr:+,}127.0.0.1:$(layout_var "$m" GALERA)"
    done
    cat >"$nd/my.cnf.tmp" <<CNF
# Node $n of the private Galera cluster in $DIR (written by scripts/cluster.sh).
# The server settings of the single private server, then the node's own.
!include $CNF

[mariadbd]
datadir=$nd/data
socket=$sock
port=$(layout_var "$n" PORT)
pid-file=$nd/mysqld.pid
log-error=$nd/mysqld.log
tmpdir=$nd/tmp
bind-address=127.0.0.1
sql_mode=$MODE

# Galera needs row-based events, interleaved auto-increment locks and InnoDB.
binlog_format=ROW
innodb_autoinc_lock_mode=2
default_storage_engine=InnoDB

wsrep_on=ON
wsrep_provider=$PROVIDER
wsrep_cluster_name=$CLUSTER_NAME
wsrep_cluster_address=gcomm://$addr
wsrep_node_name=node$n
wsrep_node_address=127.0.0.1:$(layout_var "$n" GALERA)
wsrep_node_incoming_address=127.0.0.1:$(layout_var "$n" PORT)
wsrep_sst_method=mariabackup
wsrep_sst_receive_address=127.0.0.1:$(layout_var "$n" SST)
wsrep_slave_threads=2
# One node takes all writes through the proxy, so auto-increment values need not be
# spread over the nodes: they count 1, 2, 3, ... as on a single server (the loader's
# scores and absences name the students and grade events by those numbers). Writers on
# several nodes at once would want it on (the default): values stepping by the node count.
wsrep_auto_increment_control=OFF
# Failure detection for a cluster on one machine: a node that is gone is dropped from
# the view within about five seconds (defaults: 5 s suspect, 15 s inactive), and a node
# that a busy machine holds up for a moment is not.
# No saved primary view (pc.recovery): a restarted node simply joins the others.
wsrep_provider_options="gmcast.listen_addr=tcp://127.0.0.1:$(layout_var "$n" GALERA);ist.recv_addr=127.0.0.1:$(layout_var "$n" IST);gcache.size=32M;evs.keepalive_period=PT1S;evs.suspect_timeout=PT5S;evs.inactive_timeout=PT10S;evs.install_timeout=PT7S;pc.recovery=false"

[sst]
sst-log-archive-dir=$nd/sst-logs
CNF
    mv -f "$nd/my.cnf.tmp" "$nd/my.cnf"
}

# The position of node N's data when its saved state has none (seqno -1 after a crash);
# "" when it needs no recovery.
recovered_position() {
    local n=$1 nd userarg=() pos
    nd=$(node_dir "$n")
    [[ -d "$nd/data/mysql" && -f "$nd/data/grastate.dat" ]] || return 0
    grep -Eq '^seqno:[[:space:]]+-1' "$nd/data/grastate.dat" || return 0
    [[ $EUID -eq 0 ]] && userarg=(--user=root)
    rm -f "$nd/recover.log"
    if ! "$MARIADBD" --defaults-file="$nd/my.cnf" --datadir="$nd/data" --wsrep-recover \
            --log-error="$nd/recover.log" "${userarg[@]}" </dev/null >/dev/null 2>&1 9>&-; then
        tail -n 20 "$nd/recover.log" >&2 || true
        die "the position of node $n could not be recovered (see $nd/recover.log)"
    fi
    pos=$(sed -n 's/.*WSREP: Recovered position: *\([0-9a-f-]*:-\{0,1\}[0-9]*\).*/\1/p' "$nd/recover.log" | tail -n 1)
    echo "$pos"
}

# Starts node N (bootstrap: a new cluster) and waits until it answers and is Synced.
start_node() {
    local n=$1 bootstrap=$2 nd sock child i state alive=1
    nd=$(node_dir "$n")
    mkdir -p "$nd/data" "$nd/tmp"
    chmod 700 "$nd" "$nd/data"
    sock=$(node_socket "$n") || die "cannot create a socket directory under /tmp"
    rm -f "$sock" "$nd/mysqld.pid"
    write_node_cnf "$n"

    local extra=()
    [[ $EUID -eq 0 ]] && extra+=(--user=root)
    if ((bootstrap)); then
        if [[ ! -d "$nd/data/mysql" ]]; then
            if ! "$INSTALL_DB" --no-defaults --datadir="$nd/data" "${extra[@]}" \
                    --auth-root-authentication-method=socket --auth-root-socket-user="$OSUSER" \
                    --skip-test-db --skip-name-resolve >"$nd/install.log" 2>&1 </dev/null; then
                tail -n 30 "$nd/install.log" >&2 || true
                die "mariadb-install-db failed for node $n (see $nd/install.log)"
            fi
        fi
        # Our own cluster, stopped by us or lost as a whole: node1 may start it again.
        if [[ -f "$nd/data/grastate.dat" ]]; then
            sed -i 's/^safe_to_bootstrap:.*/safe_to_bootstrap: 1/' "$nd/data/grastate.dat"
        fi
        extra+=(--wsrep-new-cluster)
    fi
    # After a crash (killed) the saved state has no position: read it from InnoDB, so that
    # the node takes only the missing transactions (IST) instead of a full state transfer.
    local position
    position=$(recovered_position "$n") || return 1
    if [[ -n "$position" ]]; then extra+=(--wsrep-start-position="$position"); fi

    : >"$nd/mysqld.log"
    setsid "$MARIADBD" --defaults-file="$nd/my.cnf" --datadir="$nd/data" "${extra[@]}" \
        </dev/null >>"$nd/mysqld.out" 2>&1 9>&- &
    child=$!
    for ((i = 0; i < NODE_START_SECONDS * 2; i++)); do
        if ! kill -0 "$child" 2>/dev/null; then alive=0; break; fi
        if [[ -S "$sock" ]]; then
            state=$(node_status "$n" wsrep_local_state_comment)
            [[ "$state" == Synced ]] && break
        fi
        sleep 0.5
    done
    if ((!alive)); then
        wait "$child" 2>/dev/null || true
        node_log_tail "$n"
        die "node $n exited during its start"
    fi
    if [[ "${state:-}" != Synced ]]; then
        kill -TERM "$child" 2>/dev/null || true
        node_log_tail "$n"
        die "node $n did not reach Synced within $NODE_START_SECONDS s"
    fi
    say "node $n synced (pid $(node_pid "$n"), 127.0.0.1:$(layout_var "$n" PORT))"
}

ensure_accounts() {
    local pw=$1
    if ! node_sql 1 >/dev/null 2>"$DIR/setup.err" <<SQL
CREATE USER IF NOT EXISTS 'vardane'@'127.0.0.1';
CREATE USER IF NOT EXISTS 'vardane'@'localhost';
ALTER USER 'vardane'@'127.0.0.1' IDENTIFIED BY '$pw';
ALTER USER 'vardane'@'localhost' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON *.* TO 'vardane'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'vardane'@'localhost' WITH GRANT OPTION;
CREATE USER IF NOT EXISTS 'haproxy_check'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL
    then
        cat "$DIR/setup.err" >&2 || true
        die "could not create the accounts on node 1"
    fi
    rm -f "$DIR/setup.err"
}

write_proxy_cfg() {
    cat >"$DIR/haproxy.cfg.tmp" <<CFG
# HAProxy in front of the private Galera cluster in $DIR (written by scripts/cluster.sh).
global
    maxconn 512
    stats socket $PROXY_SOCKET mode 600 level admin
    log stdout format raw local0 notice

defaults
    mode tcp
    log global
    timeout connect 2s
    timeout client 1h
    timeout server 1h
    # Long enough for a node on a busy machine to answer the check; a stopped node is
    # marked down after two checks that ran out (about 7 s).
    timeout check 3s
    # A connection that a node refuses is tried again, on another node.
    retries 3
    option redispatch 1

frontend vardane_cluster
    bind 127.0.0.1:$PROXY_PORT
    default_backend galera

# One node serves at a time (node1, then node2, then node3): the others are
# backups. The check logs in as haproxy_check and quits, so a node that is
# gone is marked down within about a second, one that does not answer
# (stopped) after two checks that ran out, and its sessions are closed then. A client that connects in the moment between
# a node's loss and its mark-down is tried again a second later (retries),
# on the next node (redispatch).
backend galera
    option mysql-check user haproxy_check post-41
    default-server inter 500ms fastinter 250ms downinter 500ms rise 2 fall 2 on-marked-down shutdown-sessions
    server node1 127.0.0.1:$NODE1_PORT check
    server node2 127.0.0.1:$NODE2_PORT check backup
    server node3 127.0.0.1:$NODE3_PORT check backup
CFG
    mv -f "$DIR/haproxy.cfg.tmp" "$DIR/haproxy.cfg"
}

# The proxy's stats socket: DIR/haproxy.sock unless that is too long for sun_path; then a
# short directory under /tmp, recorded in DIR/proxy-sockdir.
proxy_socket() { short_socket_path haproxy.sock proxy-sockdir; }

# Lines "name status" of the proxy's servers, read from its stats socket.
proxy_server_states() {
    command -v socat >/dev/null 2>&1 || return 1
    echo "show stat" | socat -t 2 - "UNIX-CONNECT:$PROXY_SOCKET" 2>/dev/null |
        awk -F, '$1 == "galera" && $2 != "BACKEND" { print $2, $18 }'
}

proxy_login_works() {
    MYSQL_PWD="$1" "$CLIENT" --no-defaults --host=127.0.0.1 --port="$PROXY_PORT" --user=vardane \
        --connect-timeout=10 --batch --skip-column-names -e "SELECT 1" </dev/null >/dev/null 2>&1
}

start_proxy() {
    local pid child i
    pid=$(proxy_pid)
    write_proxy_cfg
    if [[ -n "$pid" ]]; then
        return 0
    fi
    rm -f "$DIR/haproxy.pid" "$PROXY_SOCKET"
    : >"$DIR/haproxy.log"
    # -db: stay in the foreground (so $! is the proxy itself), logging to haproxy.log.
    setsid "$HAPROXY" -db -f "$DIR/haproxy.cfg" </dev/null >>"$DIR/haproxy.log" 2>&1 9>&- &
    child=$!
    echo "$child" >"$DIR/haproxy.pid"
    for ((i = 0; i < 40; i++)); do
        kill -0 "$child" 2>/dev/null || break
        if [[ -S "$PROXY_SOCKET" ]]; then
            is_our_proxy "$child" && return 0
            break
        fi
        sleep 0.25
    done
    tail -n 20 "$DIR/haproxy.log" >&2 || true
    kill -TERM "$child" 2>/dev/null || true
    die "HAProxy did not start (see $DIR/haproxy.log)"
}

# Waits until the proxy sees every node up (when socat can read its stats) and a login
# through it works.
wait_proxy_ready() {
    local pw=$1 states="" up end=$((SECONDS + SETTLE_SECONDS))
    while ((SECONDS < end)); do
        up=1
        if command -v socat >/dev/null 2>&1; then
            states=$(proxy_server_states || true)
            [[ $(grep -c ' UP$' <<<"$states") == "${#NODES[@]}" ]] || up=0
        fi
        if ((up)) && proxy_login_works "$pw"; then
            return 0
        fi
        sleep 0.25
    done
    echo "$states" >&2
    die "the proxy does not see all nodes up (see $DIR/haproxy.log)"
}

write_env() {
    local pw=$1 tmp="$DIR/env.tmp" n
    (
        umask 077
        {
            echo "VARDANE_CLUSTER_HOST=127.0.0.1"
            echo "VARDANE_CLUSTER_PORT=$PROXY_PORT"
            echo "VARDANE_CLUSTER_USER=vardane"
            echo "VARDANE_CLUSTER_PASSWORD=$pw"
            echo "VARDANE_CLUSTER_NODES=${#NODES[@]}"
            echo "VARDANE_CLUSTER_DIR=$DIR"
            echo "VARDANE_CLUSTER_SQL_MODE=$MODE"
            for n in "${NODES[@]}"; do
                echo "VARDANE_CLUSTER_NODE${n}_NAME=node$n"
                echo "VARDANE_CLUSTER_NODE${n}_PORT=$(layout_var "$n" PORT)"
                echo "VARDANE_CLUSTER_NODE${n}_SOCKET=$(node_socket "$n")"
                echo "VARDANE_CLUSTER_NODE${n}_PID=$(node_pid "$n")"
            done
            echo "VARDANE_CLUSTER_HAPROXY_PID=$(proxy_pid)"
            echo "VARDANE_CLUSTER_HAPROXY_SOCKET=$PROXY_SOCKET"
        } >"$tmp"
    )
    chmod 600 "$tmp"
    mv -f "$tmp" "$DIR/env"
}

# Finds the programs a cluster needs; prints what is missing and fails when something is.
find_programs() {
    local missing=()
    MARIADBD=$(find_tool mariadbd mysqld) || missing+=("mariadbd (mariadb-server)")
    INSTALL_DB=$(find_tool mariadb-install-db mysql_install_db) || missing+=("mariadb-install-db (mariadb-server)")
    CLIENT=$(find_tool mariadb mysql) || missing+=("mariadb (mariadb-client)")
    HAPROXY=$(find_tool haproxy) || missing+=("haproxy (haproxy)")
    PROVIDER=$(find_provider) || missing+=("libgalera_smm.so (galera-4)")
    # The state transfer of a joining node.
    find_tool mariabackup mariadb-backup >/dev/null || missing+=("mariabackup (mariadb-backup)")
    find_tool socat >/dev/null || missing+=("socat (socat)")
    if ((${#missing[@]} > 0)); then
        echo "not installed: ${missing[*]}; bash scripts/setup.sh installs them"
        return 1
    fi
}

cmd_start() {
    local n running=() missing=() pw size why
    why=$(find_programs) || die "$why"
    find_programs >/dev/null
    [[ -r "$CNF" ]] || die "missing $CNF"
    OSUSER=$(id -un)

    for n in "${NODES[@]}"; do
        if [[ -n "$(node_pid "$n")" ]]; then running+=("$n"); else missing+=("$n"); fi
    done

    if ((${#running[@]} == 0)); then
        # A start from nothing: keep the ports of an earlier run when they are all free.
        rm -f "$DIR/env"
        if [[ -f "$DIR/layout" ]]; then load_layout; fi
        if [[ ! -f "$DIR/layout" ]] || ! layout_ports_free; then
            new_layout
        fi
    else
        [[ -f "$DIR/layout" ]] || die "nodes of $DIR run but $DIR/layout is missing; run: $0 stop $DIR"
    fi
    load_layout

    if [[ -s "$DIR/password" ]]; then
        pw=$(tr -dc 'A-Za-z0-9' <"$DIR/password")
    fi
    if [[ -z "${pw:-}" ]]; then
        pw=$(new_password)
        (umask 077; echo "$pw" >"$DIR/password")
    fi
    chmod 600 "$DIR/password"

    if ((${#running[@]} == 0)); then
        start_node 1 1
        ensure_accounts "$pw"
        missing=(2 3)
    fi
    for n in "${missing[@]}"; do
        start_node "$n" 0
    done

    # Every node sees the whole cluster, synced.
    local ok end=$((SECONDS + SETTLE_SECONDS))
    while ((SECONDS < end)); do
        ok=1
        for n in "${NODES[@]}"; do
            size=$(node_status "$n" wsrep_cluster_size)
            [[ "$size" == "${#NODES[@]}" && "$(node_status "$n" wsrep_local_state_comment)" == Synced ]] || ok=0
        done
        ((ok)) && break
        sleep 0.5
    done
    ((ok)) || die "the nodes did not all reach a synced cluster of ${#NODES[@]}"

    PROXY_SOCKET=$(proxy_socket) || die "cannot create a socket directory under /tmp"
    start_proxy
    wait_proxy_ready "$pw"
    write_env "$pw"
    say "cluster running in $DIR: proxy 127.0.0.1:$PROXY_PORT (pid $(proxy_pid)), nodes" \
        "$(for n in "${NODES[@]}"; do printf '%s ' "node$n=127.0.0.1:$(layout_var "$n" PORT)"; done)"
    say "settings: $DIR/env"
}

# Stops one process of ours: TERM (and CONT, should it be stopped), then KILL after a while.
stop_pid() {
    local pid=$1 what=$2 check=$3 i
    shift 3
    kill -TERM "$pid" 2>/dev/null || true
    kill -CONT "$pid" 2>/dev/null || true
    for ((i = 0; i < 120; i++)); do
        "$check" "$pid" "$@" || return 0
        sleep 0.5
    done
    echo "cluster.sh: $what (pid $pid) did not stop within 60 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    for ((i = 0; i < 20; i++)); do
        "$check" "$pid" "$@" || return 0
        sleep 0.25
    done
    die "could not stop $what (pid $pid)"
}

cmd_stop() {
    local pid n stopped=0 d
    pid=$(proxy_pid)
    if [[ -n "$pid" ]]; then
        stop_pid "$pid" HAProxy is_our_proxy
        stopped=1
    fi
    rm -f "$DIR/haproxy.pid" "$DIR/haproxy.sock"
    if [[ -f "$DIR/proxy-sockdir" ]]; then
        d=$(cat "$DIR/proxy-sockdir")
        if [[ "$d" == /tmp/vardane-sock.* && -d "$d" ]]; then
            rm -f "$d/haproxy.sock"
            rmdir "$d" 2>/dev/null || true
        fi
        rm -f "$DIR/proxy-sockdir"
    fi
    # The last node to leave is node1: it may bootstrap the cluster on the next start.
    for n in 3 2 1; do
        pid=$(node_pid "$n")
        if [[ -n "$pid" ]]; then
            stop_pid "$pid" "node $n" is_our_node "$n"
            stopped=1
        fi
        rm -f "$(node_dir "$n")/mysqld.pid"
        if [[ -f "$(node_dir "$n")/sockdir" ]]; then
            d=$(cat "$(node_dir "$n")/sockdir")
            if [[ "$d" == /tmp/vardane-sock.* && -d "$d" ]]; then
                rm -f "$d/mysqld.sock" "$d/mysqld.sock.lock"
                rmdir "$d" 2>/dev/null || true
            fi
            rm -f "$(node_dir "$n")/sockdir"
        fi
    done
    rm -f "$DIR/env"
    if ((stopped)); then say "cluster in $DIR stopped"; else say "no cluster running in $DIR"; fi
}

if [[ $# -eq 1 && "$1" == check ]]; then
    find_programs
    exit 0
fi
[[ $# -eq 2 ]] || usage
ACTION=$1
DIR_ARG=$2
case "$ACTION" in
    start)
        mkdir -p "$DIR_ARG" || die "cannot create $DIR_ARG"
        ;;
    stop)
        if [[ ! -d "$DIR_ARG" ]]; then say "no cluster running in $DIR_ARG"; exit 0; fi
        ;;
    *) usage ;;
esac
DIR=$(cd "$DIR_ARG" && pwd -P)
# The paths go into option files and the proxy's configuration, which do not quote.
[[ "$DIR" =~ ^[A-Za-z0-9_./+-]+$ ]] || die "DIR must be a path of letters, digits and _ . / + - only: $DIR"
chmod 700 "$DIR" 2>/dev/null || true

# One start/stop at a time per DIR.
if command -v flock >/dev/null 2>&1; then
    exec 9>"$DIR/.lock"
    flock -w 300 9 || die "another cluster.sh is busy with $DIR"
fi

case "$ACTION" in
    start) cmd_start ;;
    stop) cmd_stop ;;
esac
