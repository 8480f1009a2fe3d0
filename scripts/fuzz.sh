#!/usr/bin/env bash
# Fuzzing: builds the libFuzzer targets with clang into build-fuzz/ (-DVARDANE_FUZZ=ON) and
# runs each for a given time or a given number of inputs, starting from fuzz/corpus/<target>
# with fuzz/<target>.dict. The corpus the run grows is kept in build-fuzz/corpus/<target>; an
# input that fails is written to fuzz/crashes/<target>/, where the test command replays it.
# Each target's output goes to build-fuzz/logs/<target>.log; at the end a table gives per
# target the inputs executed, their rate, the coverage (edges, features), the corpus size and
# the crashes. Exits 1 when a target failed.
#
# Usage: scripts/fuzz.sh [seconds] [target...]        each target for that long (default 60 s)
#        scripts/fuzz.sh --runs N [target...]         each target until N inputs
#        scripts/fuzz.sh --long [target...]           each target until 10,000,000 inputs
# (targets: readini select numbers dump)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

ALL_TARGETS=(readini select numbers dump)
SECONDS_EACH=60
RUNS=""
case "${1:-}" in
    --long) RUNS=10000000; shift ;;
    --runs)
        RUNS=${2:-}
        [[ "$RUNS" =~ ^[0-9]+$ && "$RUNS" -gt 0 ]] || { echo "fuzz.sh: --runs needs a positive number" >&2; exit 2; }
        shift 2 ;;
    "") ;;
    *)
        if [[ "$1" =~ ^[0-9]+$ ]]; then SECONDS_EACH=$1; shift
        elif [[ "$1" == -* ]]; then echo "fuzz.sh: unknown option $1" >&2; exit 2
        fi ;;
esac
TARGETS=("$@")
if ((${#TARGETS[@]} == 0)); then TARGETS=("${ALL_TARGETS[@]}"); fi
for t in "${TARGETS[@]}"; do
    [[ " ${ALL_TARGETS[*]} " == *" $t "* ]] || { echo "fuzz.sh: no target $t (${ALL_TARGETS[*]})" >&2; exit 2; }
done

bash scripts/setup.sh

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDANE_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${TARGETS[@]/#/fuzz_}"

if [[ -n "$RUNS" ]]; then LIMIT=(-runs="$RUNS"); WHAT="$RUNS inputs"; else LIMIT=(-max_total_time="$SECONDS_EACH"); WHAT="${SECONDS_EACH}s"; fi
mkdir -p "$ROOT/build-fuzz/logs"
failed=0
rows=()
for t in "${TARGETS[@]}"; do
    work="$ROOT/build-fuzz/corpus/$t"
    crashes="$ROOT/fuzz/crashes/$t"
    log="$ROOT/build-fuzz/logs/$t.log"
    mkdir -p "$work" "$crashes"
    before=$(find "$crashes" -type f ! -name '.*' | wc -l)
    echo "== fuzz $t for $WHAT (output in $log)"
    status=ok
    # Absolute paths throughout: the settings target changes its working folder while it reads.
    if ! "$ROOT/build-fuzz/fuzz/fuzz_$t" "$work" "$ROOT/fuzz/corpus/$t" \
        -dict="$ROOT/fuzz/$t.dict" "${LIMIT[@]}" -timeout=10 -rss_limit_mb=2048 \
        -max_len=4096 -artifact_prefix="$crashes/" -print_final_stats=1 </dev/null >"$log" 2>&1; then
        echo "fuzz.sh: $t FAILED; the input is in $crashes/ (see $log)" >&2
        grep -m1 -E 'fuzz property broken|ERROR: ' "$log" >&2 || true
        status=FAILED
        failed=1
    fi
    after=$(find "$crashes" -type f ! -name '.*' | wc -l)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$last")
    rows+=("$(printf '| %-8s | %12s | %8s | %6s | %8s | %12s | %7s | %-6s |' "$t" "${execs:-?}" "${rate:-?}" \
        "${cov:-?}" "${ft:-?}" "${corp:-?}" "$((after - before))" "$status")")
done
echo
echo "fuzz.sh: $WHAT per target, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores"
printf '| %-8s | %12s | %8s | %6s | %8s | %12s | %7s | %-6s |\n' target executions exec/s cov features corpus crashes result
echo "|----------|--------------|----------|--------|----------|--------------|---------|--------|"
printf '%s\n' "${rows[@]}"
if ((failed)); then exit 1; fi
echo "fuzz.sh: no failure"
