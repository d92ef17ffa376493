#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test, under AddressSanitizer (with its
# leak checker) and UndefinedBehaviorSanitizer: the Debug tree is the checked tree, and a report
# fails the test that caused it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
python3 scripts/check_layering.py
# The lock contracts, checked by clang before the main build (its own tree, objects only).
./scripts/check_thread_safety.sh
export QEL_NTP_SERVER=off
# A clone in another folder reuses what ccache compiled for this one. The benchmarks are built
# too (not run), so that none of them can stop compiling unnoticed.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=address,undefined \
  -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build build -j "$jobs"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600
