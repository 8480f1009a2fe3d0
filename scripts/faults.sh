#!/usr/bin/env bash
# Fault campaign: builds the campaign programs (tests/faults/) in the plain tree build/ and runs
# them, one after the other.
#
# The single server: tests/faults/campaign.cpp starts a private server of its own
# (scripts/server.sh, in a temporary folder that it removes) and meets MultiQuery, a query
# load, Save, Backup and Restore with the server killed, stopped and restarted in their
# middle, then prints a table of the outcomes: the result, what was reported, and what the
# server holds afterwards.
#
# The cluster, when this machine can run one (`scripts/cluster.sh check`) and nft works (the
# nftables package, run as root): a private three-node cluster is started in a temporary
# folder, and tests/faults/cluster_campaign.cpp meets the same operations, through the proxy,
# with the node that serves them killed, stopped, cut off (nftables, on 127.0.0.1 ports only,
# in a table of its own, `inet vardane_faults`) and restarted; its table adds what each node
# holds afterwards and how the node came back. Otherwise it prints why the cluster part is
# skipped. On the way out, even on a failure or an interrupt, the nftables table is removed
# and the cluster is stopped and its folder removed.
#
# Exits 1 when an outcome is not the expected one (reported; rolled back or whole, the same on
# every node; no file left behind; the cluster whole again). Every step is bounded in time:
# the whole run ends within about 75 minutes even when something hangs (it takes minutes).
#
# Usage: scripts/faults.sh
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
NFT_TABLE="inet vardane_faults"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target fault_campaign cluster_fault_campaign >/dev/null
export VARDANE_SERVER_SH="$ROOT/scripts/server.sh"
echo "faults.sh: $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -m), $(nproc) cores"
status=0
started=$SECONDS

# Runs a step in the background and waits for it, so that a TERM or INT to this script reaches
# its trap at once; the trap ends the step (by its PID) before it cleans up.
child=""
run() {
    local rc=0
    "$@" &
    child=$!
    wait "$child" || rc=$?
    child=""
    return "$rc"
}
on_signal() {
    if [[ -n "$child" ]]; then
        kill -TERM "$child" 2>/dev/null || true
        wait "$child" 2>/dev/null || true
    fi
    exit 1
}
trap on_signal INT TERM

echo "== a single private server"
# Bounded: the campaign's own waits are bounded; this bounds the part as well.
run timeout --signal=TERM 900 build/tests/fault_campaign --gtest_brief=1 || status=1

# Why the cluster part cannot run here; "" when it can.
cluster_skip_reason() {
    local why
    if ! why=$(bash scripts/cluster.sh check); then
        echo "$why"
    elif ! command -v nft >/dev/null 2>&1; then
        echo "nft is not installed (the nftables package; bash scripts/setup.sh installs it)"
    elif [[ $EUID -ne 0 ]]; then
        echo "nft needs root to cut a node off"
    elif ! { nft add table $NFT_TABLE && nft delete table $NFT_TABLE; } >/dev/null 2>&1; then
        echo "nft cannot add a table here (no CAP_NET_ADMIN, or no nf_tables in the kernel)"
    fi
}

echo "== the private cluster"
why=$(cluster_skip_reason)
if [[ -n "$why" ]]; then
    echo "faults.sh: the cluster part is skipped: $why"
    exit "$status"
fi

CLUSTER_DIR=$(mktemp -d /tmp/vardane-faults-cluster.XXXXXX)
cleanup() {
    if nft list table $NFT_TABLE >/dev/null 2>&1; then nft delete table $NFT_TABLE || true; fi
    timeout 300 bash scripts/cluster.sh stop "$CLUSTER_DIR" >/dev/null || true
    rm -rf "$CLUSTER_DIR"
}
trap cleanup EXIT
if ! run timeout 900 bash scripts/cluster.sh start "$CLUSTER_DIR" >"$CLUSTER_DIR/start.log" 2>&1; then
    tail -n 30 "$CLUSTER_DIR/start.log" >&2
    echo "faults.sh: the cluster did not start" >&2
    exit 1
fi
run env VARDANE_CLUSTER_DIR="$CLUSTER_DIR" VARDANE_CLUSTER_SH="$ROOT/scripts/cluster.sh" VARDANE_SOURCE_DIR="$ROOT" \
    timeout --signal=TERM 2400 build/tests/cluster_fault_campaign --gtest_brief=1 || status=1
echo "faults.sh: $((SECONDS - started)) s in all"
exit "$status"
