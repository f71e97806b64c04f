#!/usr/bin/env bash
# Cross-builds the Windows x86-64 module build-windows/velko.dll with mingw-w64,
# then runs the Windows tests: the DLL's exports, imports and resources, and a
# render of the test pattern under Wine compared byte for byte with the same
# render on Linux.
#
# The property resource's bytes and the Linux reference render come from the
# native build, build/ by default (VELKO_NATIVE_BUILD overrides it); the script
# configures it first where it does not exist yet. The cross build is the
# windows preset (folder build-windows). VELKO_JOBS caps parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

native=${VELKO_NATIVE_BUILD:-build}
jobs=${VELKO_JOBS:-$(nproc)}

scripts/deps.sh cmake ninja-build g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64 python3-pefile

echo "=== native tools ($native) ==="
if [ ! -f "$native/CMakeCache.txt" ]; then
  scripts/deps.sh
  if [ "$native" = build ]; then
    cmake --preset dev >/dev/null
  else
    cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
fi
cmake --build "$native" -j "$jobs" --target velko velko-property-resource velko-crosscheck

echo "=== cross build (build-windows) ==="
cmake --preset windows -DVELKO_NATIVE_BUILD_DIR="$(cd "$native" && pwd)" >/dev/null
cmake --build --preset windows -j "$jobs"

echo "=== windows tests ==="
ctest --preset windows -j "$jobs"
echo "windows build and tests passed: build-windows/velko.dll"
