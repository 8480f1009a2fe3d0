#!/usr/bin/env bash
# Tests: install what is missing, build a sanitizer tree (build-san/) and a
# plain tree (build/), start a private MariaDB server in a temporary folder,
# run all tests with sanitizers and the valgrind-labelled tests on the plain
# build. The server and its folder are removed at the end.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

bash scripts/setup.sh

JOBS=$(nproc)

echo "== build build-san/ (Debug, sanitizers)"
cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DVARDANE_SANITIZE=ON >/dev/null
cmake --build build-san -j"$JOBS"

echo "== build build/ (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$JOBS"

SERVER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vardane-test.XXXXXX")
cleanup() {
    local rc=$?
    bash "$ROOT/scripts/server.sh" stop "$SERVER_DIR" >/dev/null 2>&1 || true
    rm -rf "$SERVER_DIR"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== private server"
bash scripts/server.sh start "$SERVER_DIR"
set -a
# shellcheck disable=SC1091
. "$SERVER_DIR/env"
set +a
export VARDANE_SERVER_SH="$ROOT/scripts/server.sh"
export VARDANE_SOURCE_DIR="$ROOT"
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

unset CTEST_PARALLEL_LEVEL
failed=0

echo "== ctest build-san (all tests)"
ctest --test-dir build-san --output-on-failure -j1 </dev/null || failed=1

echo "== ctest build (valgrind, package)"
ctest --test-dir build --output-on-failure -j1 -L "valgrind|package" </dev/null || failed=1

if ((failed)); then
    echo "test.sh: some tests FAILED" >&2
    exit 1
fi
echo "test.sh: all tests passed"
