#!/usr/bin/env bash
# Runs the scenario driver many times in a row and reports each run's wall time, the median and
# the slowest run; fails at the first run that does not pass or that leaves anything behind in
# the temporary directory.
#
#   bench/scenario_stress.sh [-n RUNS] [-c CORES] [-b DRIVER] [-- NAME...]
#
# -c limits the driver to that many cores with taskset (cores 0..CORES-1). Without -b the
# driver is built in build-run/ as scripts/run.sh builds it.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=50
cores=""
driver=""
while getopts "n:c:b:" opt; do
  case "$opt" in
    n) runs="$OPTARG" ;;
    c) cores="$OPTARG" ;;
    b) driver="$OPTARG" ;;
    *) echo "usage: $0 [-n RUNS] [-c CORES] [-b DRIVER] [-- NAME...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

if [[ -z "$driver" ]]; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF >/dev/null
  cmake --build build-run --target qel-core >/dev/null
  driver=build-run/qel/scenarios/qel-core
fi
pin=()
if [[ -n "$cores" ]]; then
  pin=(taskset -c "0-$((cores - 1))")
fi

export QEL_NTP_SERVER=off
log=$(mktemp)
# The driver's temporary directory is one of our own, so that what other programs of the machine
# leave in /tmp meanwhile is never taken for the driver's.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qel-stress-XXXXXX")
trap 'rm -f "$log"; rm -rf "$tmp"' EXIT
leftovers() { find "$tmp" -mindepth 1 -maxdepth 1 | sort; }

times=()
for ((i = 1; i <= runs; i++)); do
  start=$(date +%s%N)
  if ! TMPDIR="$tmp" "${pin[@]}" "$driver" "$@" >"$log" 2>&1; then
    echo "run $i FAILED:" >&2
    cat "$log" >&2
    exit 1
  fi
  end=$(date +%s%N)
  ms=$(( (end - start) / 1000000 ))
  times+=("$ms")
  if [[ -n "$(leftovers)" ]]; then
    echo "run $i left files behind in its temporary directory:" >&2
    leftovers >&2
    exit 1
  fi
  printf 'run %3d: %6d ms\n' "$i" "$ms"
done

sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(echo "$sorted" | awk -v n="$runs" 'NR == int((n + 1) / 2)')
fastest=$(echo "$sorted" | head -1)
slowest=$(echo "$sorted" | tail -1)
echo "runs: $runs${cores:+ on $cores cores}, all passed, nothing left behind"
echo "wall time: fastest $fastest ms, median $median ms, slowest $slowest ms"
