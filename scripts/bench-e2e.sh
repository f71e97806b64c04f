#!/usr/bin/env bash
# Whole jobs, files in and files out: velko-apply (the swirl with its
# anti-aliasing at default settings, and with --angle 0, its input and output
# alone) beside ffmpeg's remap with nearest-pixel maps of the same swirl,
# ImageMagick's -swirl and G'MIC's twirl, and ffmpeg's plain transcode for the
# clip, timed by hyperfine on four jobs: 200 frames of a 1280x720 PNG
# sequence, one 3840x2160 PNG, one 3840x2160 float OpenEXR, 300 frames of a
# 1080p H.264 clip. Prints the wall times and velko-apply's decode, render and
# encode split and peak memory as markdown tables (also in out/bench-e2e.md);
# inputs, outputs and hyperfine's results stay in out/bench-e2e/.
# Usage: scripts/bench-e2e.sh [--quick] [--rounds N] [--sequence-frames N] [--video-frames N]
#                             [--jobs sequence,png,exr,video] [--angle DEG] [--radius PCT]
#                             [--before OTHER/velko-apply]
# (bench/e2e/e2e.py --help says more). --quick: 20 and 60 frames, one timed round.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh 1>&2
python=${PYTHON:-/usr/bin/python3}
# Others may be editing the tree while it is measured: say what was built.
tree="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
git diff --quiet HEAD -- . 2>/dev/null || tree="$tree with uncommitted changes"

cmake --preset release 1>&2
cmake --build --preset release -j 3 --target velko velko-apply 1>&2
mkdir -p out
"$python" -B bench/e2e/e2e.py --velko-apply build-release/velko-apply --out out/bench-e2e \
  --markdown out/bench-e2e.md --tree "$tree" "$@"
