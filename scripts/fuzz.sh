#!/usr/bin/env bash
# Fuzzing: builds the libFuzzer targets with clang into build-fuzz/ (-DVARDANE_FUZZ=ON) and
# runs each for the given number of seconds (default 60), starting from fuzz/corpus/<target>
# with fuzz/<target>.dict. The corpus the run grows is kept in build-fuzz/corpus/<target>; an
# input that fails is written to fuzz/crashes/<target>/, where the test command replays it.
# Exits 1 when a target failed.
#
# Usage: scripts/fuzz.sh [seconds] [target...]   (targets: readini select numbers)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

bash scripts/setup.sh

SECONDS_EACH=${1:-60}
shift || true
TARGETS=("$@")
if ((${#TARGETS[@]} == 0)); then TARGETS=(readini select numbers); fi
[[ "$SECONDS_EACH" =~ ^[0-9]+$ ]] || { echo "fuzz.sh: seconds must be a number: $SECONDS_EACH" >&2; exit 2; }

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDANE_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${TARGETS[@]/#/fuzz_}"

failed=0
for t in "${TARGETS[@]}"; do
    work="$ROOT/build-fuzz/corpus/$t"
    crashes="$ROOT/fuzz/crashes/$t"
    mkdir -p "$work" "$crashes"
    echo "== fuzz $t for ${SECONDS_EACH}s"
    # Absolute paths throughout: the settings target changes its working folder while it reads.
    if ! "$ROOT/build-fuzz/fuzz/fuzz_$t" "$work" "$ROOT/fuzz/corpus/$t" \
        -dict="$ROOT/fuzz/$t.dict" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
        -max_len=4096 -artifact_prefix="$crashes/" -print_final_stats=1 </dev/null; then
        echo "fuzz.sh: $t FAILED; the input is in $crashes/" >&2
        failed=1
    fi
done
if ((failed)); then exit 1; fi
echo "fuzz.sh: no failure"
