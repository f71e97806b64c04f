#!/usr/bin/env bash
# Installs what is missing, builds the dev preset and swirls the built-in test
# pattern with velko-apply: writes out/velko-demo.png and, beside it, the
# pattern and the result side by side in out/velko-demo-compare.png.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "${VELKO_JOBS:-6}" --target velko velko-apply
mkdir -p out
build/velko-apply out/velko-demo.png --size 640x360 --angle 90 --radius 30 \
  --compare out/velko-demo-compare.png --stats
echo "demo render: $PWD/out/velko-demo.png"
echo "side by side: $PWD/out/velko-demo-compare.png"
