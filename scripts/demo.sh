#!/usr/bin/env bash
# Installs what is missing, builds the dev preset, drives the module through its
# life with velko-sim (printing the About text), and swirls the built-in test
# pattern with velko-apply: writes out/velko-demo.png and, beside it, the
# pattern and the result side by side in out/velko-demo-compare.png.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "${VELKO_JOBS:-6}" --target velko velko-sim velko-apply
mkdir -p out
# The module's whole life through the host stand-in: resource, About text,
# declared parameters, one render and the host's books.
build/velko-sim --out out/velko-sim.ppm
echo
build/velko-apply --pattern out/velko-demo.png --size 640x360 --angle 90 --radius 30 \
  --compare out/velko-demo-compare.png --stats
echo "demo render: $PWD/out/velko-demo.png"
echo "side by side: $PWD/out/velko-demo-compare.png"
