#!/usr/bin/env bash
# Tests: install what is missing, build a sanitizer tree (build-san/), a
# plain tree (build/) and a clang 14 tree with the thread sanitizer
# (build-tsan/), start a private MariaDB server in a temporary folder, run all
# tests with sanitizers and the valgrind-labelled tests on the plain build,
# then all tests but the cluster's again in the clang tree, the threads test
# first. Then the cluster-labelled tests run with sanitizers on a private
# three-node Galera cluster behind HAProxy (scripts/cluster.sh), started in a
# temporary folder of its own after the server; without the cluster packages
# they are skipped with the reason. The server, the cluster and their folders
# are removed at the end. Each pass prints its time, and all of them are
# listed at the end. With VARDANE_WERROR=ON in the environment (as .ci/run sets it), every
# tree is built with compiler warnings as errors.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

bash scripts/setup.sh

JOBS=$(nproc)
WERROR=${VARDANE_WERROR:-OFF}
CLANGXX=$(command -v clang++-14 || command -v clang++)

# The time of each pass, printed as it ends and listed again at the end.
TIMES=()
pass_start=0
pass() { echo "== $*"; pass_name="$*"; pass_start=$SECONDS; }
pass_done() {
    local t=$((SECONDS - pass_start))
    TIMES+=("$(printf '%4d:%02d  %s' $((t / 60)) $((t % 60)) "$pass_name")")
    echo "-- $pass_name: $((t / 60))m$((t % 60))s"
}

pass "build build-san/ (g++, Debug, address and undefined-behaviour sanitizers)"
cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DVARDANE_SANITIZE=ON -DVARDANE_WERROR="$WERROR" >/dev/null
cmake --build build-san -j"$JOBS"
pass_done

pass "build build/ (g++, RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDANE_WERROR="$WERROR" >/dev/null
cmake --build build -j"$JOBS"
pass_done

pass "build build-tsan/ (clang 14, Debug, thread sanitizer)"
cmake -S . -B build-tsan -DCMAKE_CXX_COMPILER="$CLANGXX" -DCMAKE_BUILD_TYPE=Debug -DVARDANE_TSAN=ON \
    -DVARDANE_WERROR="$WERROR" >/dev/null
cmake --build build-tsan -j"$JOBS"
pass_done

SERVER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vardane-test.XXXXXX")
CLUSTER_DIR=""
cleanup() {
    local rc=$?
    if [[ -n "$CLUSTER_DIR" ]]; then
        bash "$ROOT/scripts/cluster.sh" stop "$CLUSTER_DIR" >/dev/null 2>&1 || true
        rm -rf "$CLUSTER_DIR"
    fi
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

# The cluster's settings are exported under their own names (VARDANE_CLUSTER_*).
export VARDANE_CLUSTER_SH="$ROOT/scripts/cluster.sh"
if why=$(bash scripts/cluster.sh check); then
    echo "== private cluster"
    CLUSTER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vardane-cluster.XXXXXX")
    bash scripts/cluster.sh start "$CLUSTER_DIR"
    set -a
    # shellcheck disable=SC1091
    . "$CLUSTER_DIR/env"
    set +a
else
    echo "== no private cluster: $why"
    export VARDANE_CLUSTER_SKIP="$why"
fi

unset CTEST_PARALLEL_LEVEL
failed=0

pass "ctest build-san (all tests but the cluster's)"
ctest --test-dir build-san --output-on-failure -j"$JOBS" -LE cluster </dev/null || failed=1
pass_done

pass "ctest build (valgrind, package)"
ctest --test-dir build --output-on-failure -j"$JOBS" -L "valgrind|package" </dev/null || failed=1
pass_done

# The clang tree: the threads test by itself first, then every other test but the cluster's
# (unit and server-backed) on the same server.
pass "ctest build-tsan (clang, thread sanitizer: threads test)"
ctest --test-dir build-tsan --output-on-failure -j1 -L tsan </dev/null || failed=1
pass_done

pass "ctest build-tsan (clang, thread sanitizer: all other tests but the cluster's)"
ctest --test-dir build-tsan --output-on-failure -j1 -LE "cluster|tsan" </dev/null || failed=1
pass_done

pass "soak: 8 connections for 5 s (scripts/soak.sh)"
bash scripts/soak.sh 8 5 </dev/null || failed=1
pass_done

pass "ctest build-san (cluster)"
ctest --test-dir build-san --output-on-failure -j1 -L cluster </dev/null || failed=1
pass_done
if [[ -n "$CLUSTER_DIR" && -f build-san/Testing/Temporary/LastTest.log ]]; then
    # The figures that the cluster tests measured (time from a node's loss to the next
    # working statement).
    grep -h '^\[ figure   \]' build-san/Testing/Temporary/LastTest.log || true
fi

echo "== times (minutes:seconds)"
printf '%s\n' "${TIMES[@]}"

if ((failed)); then
    echo "test.sh: some tests FAILED" >&2
    exit 1
fi
echo "test.sh: all tests passed"
