#!/usr/bin/env bash
# Soak: builds a release build of the module and the soak program in its own
# folder and renders 10,000 frames of changing sizes, depths, parameters and
# ways of rendering through one host, checking the host's books after every
# frame and printing the resident memory. Extra arguments go to velko-soak
# (--frames N, --threads N).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset soak >/dev/null                  # a release build in build-soak/
cmake --build --preset soak -j "$(nproc)"      # velko and velko-soak
build-soak/velko-soak "$@"
