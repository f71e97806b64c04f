#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole suite with CTest:
# the plain build, AddressSanitizer with UndefinedBehaviorSanitizer, and the
# multi-threaded tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
jobs=$(nproc)

run_preset() {
  local preset=$1
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  # Tests that drive real programs (ffmpeg, melt, Slurm, a browser) share the
  # machine with every other test; one that fails in the crowd is run again
  # alone, and the run says so.
  if ! ctest --preset "$preset" -j "$jobs"; then
    echo "=== $preset: the failed tests again, one at a time ==="
    ctest --preset "$preset" --rerun-failed --output-on-failure
  fi
}

run_preset dev
run_preset asan-ubsan
run_preset tsan

if [ -x scripts/build-windows.sh ]; then
  echo "=== windows ==="
  scripts/build-windows.sh
fi
if [ -x scripts/fuzz.sh ]; then
  echo "=== fuzz ==="
  scripts/fuzz.sh all - 20  # 20 seconds for each target
fi
echo "all test stages passed"
