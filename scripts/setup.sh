#!/usr/bin/env bash
# Install the build and test tools vardane needs (Debian/Ubuntu). Installs
# only what is missing; never leaves a system MariaDB service running.
set -euo pipefail

PACKAGES=(
    build-essential g++ cmake pkg-config
    libgtest-dev libbenchmark-dev
    libmariadb-dev libmariadbd-dev mariadb-server mariadb-client
    libncurses-dev valgrind tmux
    clang libclang-rt-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
        missing+=("$p")
    fi
done
if ((${#missing[@]} == 0)); then
    exit 0
fi

SUDO=()
if [[ $EUID -ne 0 ]]; then
    command -v sudo >/dev/null 2>&1 || { echo "setup.sh: need root to install: ${missing[*]}" >&2; exit 1; }
    SUDO=(sudo -n)
fi

echo "setup.sh: installing ${missing[*]}"

# Keep package scripts from starting services (mariadb-server would start
# the system server otherwise). Remove the blocker only if we created it.
POLICY=/usr/sbin/policy-rc.d
created_policy=0
cleanup() {
    if ((created_policy)); then "${SUDO[@]}" rm -f "$POLICY"; fi
}
trap cleanup EXIT
if [[ ! -e "$POLICY" ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$POLICY" >/dev/null
    "${SUDO[@]}" chmod 755 "$POLICY"
    created_policy=1
fi

export DEBIAN_FRONTEND=noninteractive
APT_OPTS=(-y -q -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold)
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null </dev/null
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install "${APT_OPTS[@]}" \
    --no-install-recommends "${missing[@]}" >/dev/null </dev/null

# If a system server got started anyway (no policy-rc.d honoured), stop it;
# the project only uses its private instance (scripts/server.sh).
for p in "${missing[@]}"; do
    if [[ "$p" == mariadb-server ]]; then
        if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet mariadb 2>/dev/null; then
            "${SUDO[@]}" systemctl stop mariadb || true
        elif [[ -s /run/mysqld/mysqld.pid ]]; then
            pid=$(cat /run/mysqld/mysqld.pid)
            if [[ -r "/proc/$pid/cmdline" ]] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q mariadbd; then
                "${SUDO[@]}" kill -TERM "$pid" || true
            fi
        fi
    fi
done
echo "setup.sh: done"
