#!/usr/bin/env bash
# Builds the dev preset and runs the module once through the host stand-in:
# set-up, About, parameters, a render of the built-in test pattern (angle 90,
# radius 30 %, centre in the middle) and tear-down. Writes out/velko-demo.ppm.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "${VELKO_JOBS:-6}" --target velko velko-sim
mkdir -p out
build/velko-sim --out out/velko-demo.ppm
echo "demo render: $PWD/out/velko-demo.ppm"
