#!/usr/bin/env bash
# Benchmark: builds optimised into build-bench/, starts a private server, fills a table of
# 1,000,000 rows (once; kept in .run/bench-server) and walks it with the query object and with
# a plain Connector/C loop, side by side; then dumps and restores a table of as many rows with
# Backup and Restore, with mariadb-dump and the mariadb client, and with the example tool
# vardane_dump. Optional argument: the row count.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
bash scripts/setup.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVARDANE_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target query_walk backup_restore vardane_dump
bash scripts/server.sh start .run/bench-server >/dev/null
set -a
# shellcheck disable=SC1091
. .run/bench-server/env
set +a
build-bench/bench/query_walk "${1:-1000000}"
build-bench/bench/backup_restore "${1:-1000000}" build-bench/examples/vardane_dump
echo "(the benchmark server keeps running; stop it with: bash scripts/server.sh stop .run/bench-server)"
