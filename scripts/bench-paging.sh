#!/usr/bin/env bash
# Benchmark of paging: builds optimised into build-bench/, starts a private server, fills a
# table of 1,000,000 rows (once; kept in .run/bench-server) and pages through it in pages of
# 1,000 with the query object and with a plain Connector/C loop, side by side. Optional
# arguments: the row count and the page size.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
bash scripts/setup.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVARDANE_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target paging_walk
bash scripts/server.sh start .run/bench-server >/dev/null
set -a
# shellcheck disable=SC1091
. .run/bench-server/env
set +a
build-bench/bench/paging_walk "${1:-1000000}" "${2:-1000}"
echo "(the benchmark server keeps running; stop it with: bash scripts/server.sh stop .run/bench-server)"
