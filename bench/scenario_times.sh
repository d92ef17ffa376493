#!/usr/bin/env bash
# The wall time of each scenario over ten runs of the driver (median, fastest, slowest), and how
# scenario 1's time splits into setting up and waiting for state to cross (ten runs of
# scenario_bench, one process each). Builds a Release tree in build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
export QEL_NTP_SERVER=off CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_BENCH=ON \
  -DQEL_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target qel-core scenario_bench >/dev/null
driver=build-bench/qel/scenarios/qel-core

stats() {  # numbers on stdin -> "median M, fastest F, slowest S"
  sort -n | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %.0f ms, fastest %.0f ms, slowest %.0f ms (%d runs)\n", m, v[1], v[NR], NR }'
}

for name in $("$driver" --list); do
  for ((i = 0; i < runs; i++)); do
    "$driver" "$name" 2>/dev/null | sed -n 's/.* \.\.\. ok (\([0-9.]*\) s)/\1/p' |
      awk '{ printf "%.0f\n", $1 * 1000 }'
  done | { echo -n "$name: "; stats; }
done

declare -A column
for ((i = 0; i < runs; i++)); do
  build-bench/bench/scenario_bench --benchmark_format=json 2>/dev/null |
    python3 -c '
import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
print(" ".join("%s=%.1f" % (k, b[k]) for k in sorted(b) if k.endswith("_ms")))'
done | python3 -c '
import sys, statistics
rows = [dict(kv.split("=") for kv in line.split()) for line in sys.stdin]
print("scenario 1, medians of %d runs:" % len(rows))
for key in sorted(rows[0]):
    vals = sorted(float(r[key]) for r in rows)
    print("  %-16s median %7.1f ms, fastest %7.1f, slowest %7.1f" % (key, statistics.median(vals), vals[0], vals[-1]))
tot = statistics.median(float(r["total_ms"]) for r in rows)
wait = statistics.median(float(r["waiting_ms"]) for r in rows)
print("  waiting is %.0f%% of the median run" % (100 * wait / tot))'
