#!/usr/bin/env bash
# Sets up the machine, builds the scenario driver and runs it: two daemons in one process, the
# peer pump on one and the inbound dispatcher on the other. Arguments go to the driver
# (scenario names, --list, --help); its exit status is this script's.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# Nothing leaves the machine: the daemons bind loopback only and ask no time server.
export QEL_NTP_SERVER=off
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "run: building the scenario driver (build-run/)" >&2
if ! { cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF &&
       cmake --build build-run --target qel-core -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
build-run/qel/scenarios/qel-core "$@"
