#!/usr/bin/env bash
# Fault campaign: builds the campaign program (tests/faults/campaign.cpp) in the plain tree
# build/ and runs it. It starts a private server of its own (scripts/server.sh, in a temporary
# folder that it removes) and meets MultiQuery, a query load, Save, Backup and Restore with the
# server killed, stopped and restarted in their middle, then prints a table of the outcomes:
# the result, what was reported, and what the server holds afterwards. Exits 1 when an outcome
# is not the expected one (reported; rolled back or whole; no file left behind).
#
# Usage: scripts/faults.sh
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target fault_campaign >/dev/null
export VARDANE_SERVER_SH="$ROOT/scripts/server.sh"
echo "faults.sh: $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -m), $(nproc) cores"
# Bounded: the campaign's own waits are bounded; this bounds the whole run as well.
timeout --signal=TERM 900 build/tests/fault_campaign --gtest_brief=1
