#!/usr/bin/env bash
# Soak run: builds the soak program (bench/soak.cpp) in the plain tree build/, starts a private
# server of its own in a temporary folder (scripts/server.sh) and runs the program against it:
# N server objects in threads for S seconds doing mixed statements, query loads, write-back and
# reconnects after connections killed on the server. It prints operations, errors, wrong
# results, client memory (RSS) and descriptors at intervals, and fails when a result is wrong,
# an error other than a lost connection is reported, or memory or descriptors grow beyond the
# bounds (SOAK_RSS_MB above the level after the first interval, default 32; SOAK_FDS, default 8).
# The server and its folder are removed at the end.
#
# Usage: scripts/soak.sh [connections] [seconds]      (defaults: 8 connections, 5 s)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

CONNECTIONS=${1:-8}
SECONDS_RUN=${2:-5}
[[ "$CONNECTIONS" =~ ^[1-9][0-9]*$ && "$SECONDS_RUN" =~ ^[1-9][0-9]*$ ]] ||
    { echo "usage: $0 [connections] [seconds]" >&2; exit 2; }
INTERVAL=$((SECONDS_RUN >= 50 ? SECONDS_RUN / 10 : 1))

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target soak >/dev/null

SERVER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vardane-soak.XXXXXX")
cleanup() {
    local rc=$?
    bash "$ROOT/scripts/server.sh" stop "$SERVER_DIR" >/dev/null 2>&1 || true
    rm -rf "$SERVER_DIR"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash scripts/server.sh start "$SERVER_DIR" >/dev/null
set -a
# shellcheck disable=SC1091
. "$SERVER_DIR/env"
set +a
mariadb --protocol=tcp -h "$VARDANE_HOST" -P "$VARDANE_PORT" -u"$VARDANE_USER" -p"$VARDANE_PASSWORD" \
    -e "CREATE DATABASE IF NOT EXISTS vardane_soak; SET GLOBAL max_connections = GREATEST(@@max_connections, $((CONNECTIONS + 50)))"
echo "soak.sh: $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -m), $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)"
# A bound on the run's own time besides the program's: it stops by itself.
timeout --signal=KILL $((SECONDS_RUN + 120)) build/bench/soak --connections "$CONNECTIONS" --seconds "$SECONDS_RUN" \
    --interval "$INTERVAL" --rss-mb "${SOAK_RSS_MB:-32}" --fds "${SOAK_FDS:-8}"
