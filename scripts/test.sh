#!/usr/bin/env bash
# Checks the layout of the sources (seconds, so it fails first), then builds
# and runs every test: the default build with its tests and a smoke run
# of the benchmarks, then the ASan+UBSan build with its tests, then the
# multi-threaded tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/format-check.sh
jobs=$(nproc)
for preset in default asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
  if [ "$preset" = default ]; then
    # The reference: any doxygen warning, an undocumented public declaration among them, fails it.
    cmake --build --preset default --target docs
    scripts/bench.sh --smoke --no-deps --build build/default # the benchmarks must keep running
  fi
done

# The multi-threaded tests (suites named *Threads*) under ThreadSanitizer. It
# checks the threads of each process; what other processes write to the shared
# files is invisible to it, and the window locks order its threads all the same.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -R Threads -j "$jobs"

# Reliability: the damaged-store fuzz target (clang 14, ASan+UBSan, libFuzzer) for 60 seconds.
scripts/fuzz.sh 60
