#!/usr/bin/env bash
# Benchmark: builds optimised into build-bench/, starts a private server, fills a table of
# 1,000,000 rows (once; kept in .run/bench-server) and walks it four ways side by side in
# interleaved rounds: a raw and a typed plain Connector/C loop, and the query object by position
# and by name. Then, unless --no-callgrind is given, counts the instructions per row of each
# walk's walk phase under valgrind --tool=callgrind (on the first 100,000 rows), which do not
# depend on the machine's load. Last, it dumps and restores a table of as many rows with Backup
# and Restore, with mariadb-dump and the mariadb client, and with the example tool vardane_dump,
# and loads 100,000 rows with BulkInsert beside LOAD DATA LOCAL INFILE (bench/bulk_load).
#
#   scripts/bench.sh [rows] [--rounds N] [--no-callgrind]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

rows=1000000
rounds=9
callgrind=1
while (($#)); do
    case "$1" in
        --rounds) rounds=$2; shift 2 ;;
        --no-callgrind) callgrind=0; shift ;;
        [0-9]*) rows=$1; shift ;;
        *) echo "usage: $0 [rows] [--rounds N] [--no-callgrind]" >&2; exit 2 ;;
    esac
done

bash scripts/setup.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVARDANE_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target query_walk backup_restore vardane_dump bulk_load
bash scripts/server.sh start .run/bench-server >/dev/null
set -a
# shellcheck disable=SC1091
. .run/bench-server/env
set +a
build-bench/bench/query_walk "$rows" --rounds "$rounds"

if ((callgrind)); then
    limit=$((rows < 100000 ? rows : 100000))
    out=$(mktemp -d "${TMPDIR:-/tmp}/vardane-callgrind.XXXXXX")
    trap 'rm -rf "$out"' EXIT
    echo
    echo "callgrind, walk phase only (from the end of mysql_store_result to the last row read), first $limit rows"
    declare -A per
    for walk in raw typed position name; do
        valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/$walk.out" \
            build-bench/bench/query_walk --once "$walk" --limit "$limit" >"$out/$walk.txt" 2>"$out/$walk.err"
        ir=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out/$walk.err" | tail -1)
        per[$walk]=$((ir / limit))
    done
    for walk in raw typed position name; do
        awk -v w="$walk" -v n="${per[$walk]}" -v r="${per[raw]}" -v t="${per[typed]}" \
            'BEGIN { printf "  %-10s %6d instructions per row   x raw %5.2f   x typed %5.2f\n", w, n, n / r, n / t }'
    done
fi

build-bench/bench/backup_restore "$rows" build-bench/examples/vardane_dump
echo
build-bench/bench/bulk_load 100000 --rounds "$rounds"
echo "(the benchmark server keeps running; stop it with: bash scripts/server.sh stop .run/bench-server)"
