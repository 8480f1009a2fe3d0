#!/usr/bin/env bash
# Install the build and test tools vardane needs (Debian/Ubuntu). Installs
# only what is missing; never leaves a system MariaDB or HAProxy service
# running.
#
# The cluster packages (Galera, HAProxy and the tools of the state
# transfer) are installed too; when they cannot be installed, setup still
# succeeds and the cluster tests are skipped with the reason.
set -euo pipefail

PACKAGES=(
    build-essential g++ cmake pkg-config
    libgtest-dev libbenchmark-dev
    libmariadb-dev libmariadbd-dev mariadb-server mariadb-client libssl-dev openssl
    libncurses-dev valgrind tmux
    # clang 14 and its sanitizer runtimes: the thread sanitizer tree of scripts/test.sh and
    # the fuzz targets.
    clang clang-14 libclang-rt-14-dev
)
# For scripts/cluster.sh: the Galera provider, the proxy, and what the
# state transfer of a joining node runs (mariabackup, socat, lsof, ss); nft (faults.sh).
CLUSTER_PACKAGES=(galera-4 haproxy mariadb-backup socat lsof iproute2 nftables)

missing_of() {
    local p
    for p in "$@"; do
        if ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
            echo "$p"
        fi
    done
}

mapfile -t missing < <(missing_of "${PACKAGES[@]}")
mapfile -t missing_cluster < <(missing_of "${CLUSTER_PACKAGES[@]}")
if ((${#missing[@]} == 0 && ${#missing_cluster[@]} == 0)); then
    exit 0
fi

SUDO=()
if [[ $EUID -ne 0 ]]; then
    if ! command -v sudo >/dev/null 2>&1; then
        if ((${#missing[@]} > 0)); then
            echo "setup.sh: need root to install: ${missing[*]}" >&2
            exit 1
        fi
        echo "setup.sh: warning: cannot install ${missing_cluster[*]} (no root);" \
             "the cluster tests will be skipped" >&2
        exit 0
    fi
    SUDO=(sudo -n)
fi

all_missing=("${missing[@]}" "${missing_cluster[@]}")
echo "setup.sh: installing ${all_missing[*]}"

# Keep package scripts from starting services (mariadb-server and haproxy
# would start the system services otherwise). Remove the blocker only if we
# created it.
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
if ((${#missing[@]} > 0)); then
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install "${APT_OPTS[@]}" \
        --no-install-recommends "${missing[@]}" >/dev/null </dev/null
fi
if ((${#missing_cluster[@]} > 0)); then
    if ! "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install "${APT_OPTS[@]}" \
            --no-install-recommends "${missing_cluster[@]}" >/dev/null </dev/null; then
        echo "setup.sh: warning: could not install ${missing_cluster[*]};" \
             "the cluster tests will be skipped" >&2
    fi
fi

# True when PID is a live process whose command line holds all of the words.
runs_with() {
    local pid=$1 cmd w
    shift
    [[ "$pid" =~ ^[0-9]+$ && -r "/proc/$pid/cmdline" ]] || return 1
    cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
    for w in "$@"; do [[ "$cmd" == *"$w"* ]] || return 1; done
}

# If a system service got started anyway (no policy-rc.d honoured), stop it;
# the project only uses its private instances (scripts/server.sh,
# scripts/cluster.sh).
for p in "${missing[@]}" "${missing_cluster[@]}"; do
    case "$p" in
        mariadb-server)
            if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet mariadb 2>/dev/null; then
                "${SUDO[@]}" systemctl stop mariadb || true
            elif [[ -s /run/mysqld/mysqld.pid ]]; then
                pid=$(cat /run/mysqld/mysqld.pid)
                if runs_with "$pid" mariadbd; then "${SUDO[@]}" kill -TERM "$pid" || true; fi
            fi
            ;;
        haproxy)
            if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet haproxy 2>/dev/null; then
                "${SUDO[@]}" systemctl stop haproxy || true
            elif [[ -s /run/haproxy.pid ]]; then
                pid=$(cat /run/haproxy.pid)
                if runs_with "$pid" haproxy /etc/haproxy/haproxy.cfg; then "${SUDO[@]}" kill -TERM "$pid" || true; fi
            fi
            ;;
    esac
done
echo "setup.sh: done"
