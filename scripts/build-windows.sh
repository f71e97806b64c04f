#!/usr/bin/env bash
# Cross-builds the Windows x86-64 module build-windows/velko.dll with mingw-w64,
# then runs the Windows tests: the DLL's exports, imports and resources, and a
# render of the test pattern under Wine compared byte for byte with the same
# render on Linux.
#
# The property resource's bytes and the Linux reference render come from the
# native build, build/ by default (VELKO_NATIVE_BUILD overrides it); the script
# configures it first where it does not exist yet. VELKO_JOBS caps parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

native=${VELKO_NATIVE_BUILD:-build}
cross=${VELKO_WINDOWS_BUILD:-build-windows}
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

echo "=== cross build ($cross) ==="
cmake -S . -B "$cross" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DVELKO_BUILD_HOST_TOOLS=OFF \
  -DVELKO_NATIVE_BUILD_DIR="$(cd "$native" && pwd)" >/dev/null
cmake --build "$cross" -j "$jobs"

echo "=== windows tests ==="
ctest --test-dir "$cross" --output-on-failure -j "$jobs"
echo "windows build and tests passed: $cross/velko.dll"
