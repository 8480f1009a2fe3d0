#!/usr/bin/env bash
# Demo: install what is missing, build, start the private MariaDB server,
# create the school database and run the sample loader against it.
# The server keeps running afterwards: scripts/server.sh stop .run/server
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

SERVER_DIR=.run/server
DEMO_DIR=.run/demo

bash scripts/setup.sh

echo "== build (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

LOADER="$ROOT/build/loader/vardane-loader"
[[ -x "$LOADER" ]] || { echo "demo.sh: $LOADER was not built" >&2; exit 1; }

echo "== private server ($SERVER_DIR)"
mkdir -p .run
bash scripts/server.sh start "$SERVER_DIR"
set -a
# shellcheck disable=SC1091
. "$SERVER_DIR/env"
set +a

# The password goes to the client through the environment, not argv.
sql() { MYSQL_PWD="$VARDANE_PASSWORD" mariadb --no-defaults --socket="$VARDANE_SOCKET" \
        --user="$VARDANE_USER" "$@"; }

echo "== school database (sample/schema.sql)"
sql <sample/schema.sql

echo "== run folder ($DEMO_DIR)"
mkdir -p "$DEMO_DIR"
(
    umask 077
    cat >"$DEMO_DIR/connect.ini" <<INI
; Written by scripts/demo.sh for the private server in $SERVER_DIR.
[mysql]
host = $VARDANE_HOST
user = $VARDANE_USER
psw = $VARDANE_PASSWORD
port = $VARDANE_PORT
dbname = school
flags = 0
INI
)
chmod 600 "$DEMO_DIR/connect.ini"
cp sample/insert_member.txt sample/insert_president.txt "$DEMO_DIR/"

echo "== vardane-loader"
rc=0
(cd "$DEMO_DIR" && "$LOADER" </dev/null) || rc=$?

echo "== row counts"
for t in member president student grade_event score absence; do
    n=$(sql --batch --skip-column-names school -e "SELECT COUNT(*) FROM $t" </dev/null) || n="?"
    echo "$t: $n"
done

echo
echo "The server keeps running; stop it with: scripts/server.sh stop $SERVER_DIR"
if ((rc != 0)); then
    echo "demo.sh: vardane-loader failed (exit code $rc)" >&2
    exit "$rc"
fi
