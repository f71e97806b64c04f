#!/usr/bin/env bash
# Soak: builds a release build of the module and the soak program in its own
# folder and renders 10,000 frames of changing sizes, depths, parameters and
# ways of rendering through one host, checking the host's books after every
# frame and printing the resident memory. Extra arguments go to velko-soak
# (--frames N, --threads N).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
build=build-soak
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target velko velko-soak
"$build/velko-soak" "$@"
