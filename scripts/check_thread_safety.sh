#!/usr/bin/env bash
# Compiles the tree with clang's thread-safety analysis, which proves the lock contracts written
# as annotations (qel/base/thread_annotations.hpp): a GUARDED_BY member touched without its
# mutex, or a REQUIRES function called without it, fails the build. gcc, which builds the
# checked tree, ignores the annotations, so this is where they are enforced.
#
# A tree of its own (build-tsa): clang, no sanitizers, no benchmarks. Only objects are compiled
# (the analysis runs in the compiler; nothing is linked or run), the tests' included, as test
# doubles carry contracts of their own. ccache keeps a second run to the files that changed.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
jobs=${QEL_JOBS:-$(nproc)}
cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQEL_SANITIZE=OFF -DQEL_BUILD_BENCH=OFF -DQEL_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" >/dev/null
# Every C++ object of the tree, and nothing else: no archive, no link. QEL_TSA_LIBS_ONLY=1 leaves
# out the tests' objects (clang 14 lacks a few C++20 features gcc has, such as capturing a
# structured binding in a lambda, which tests written against gcc may use).
pattern='^\(.*\.cpp\.o\): CXX_COMPILER__.*'
[[ "${QEL_TSA_LIBS_ONLY:-0}" == 1 ]] && pattern='^\(.*\.cpp\.o\): CXX_COMPILER__qel-[a-z]*_.*'
mapfile -t objects < <(ninja -C build-tsa -t targets all | sed -n "s/$pattern/\1/p")
[[ ${#objects[@]} -gt 0 ]] || { echo "check_thread_safety: no objects found" >&2; exit 1; }
ninja -C build-tsa -j "$jobs" "${objects[@]}"
echo "thread-safety analysis: ${#objects[@]} files clean"
