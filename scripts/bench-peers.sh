#!/usr/bin/env bash
# Velko beside its peers (ImageMagick -swirl, OpenCV remap) on the same frames:
# the built-in test pattern at 1920x1080 and 3840x2160, 8-bit, 16-bit and float,
# on one thread and on all cores. Prints a table of megapixels per second and
# Velko's ratio to each peer; then ffmpeg decoding a 1080p clip through the
# frei0r plug-in, through frei0r's distort0r and with no filter, in frames per
# second. A markdown copy of both tables goes to out/bench-peers.md.
# BENCH_REPETITIONS (default 5) sets Velko's repetitions, PEER_REPEATS (default 7)
# the OpenCV runs, MAGICK_REPEATS (default 5) the ImageMagick runs per pipeline
# and FFMPEG_REPEATS (default 3) the ffmpeg runs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh 1>&2
scripts/deps.sh imagemagick python3-opencv python3-numpy 1>&2
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
cores=$(nproc)
python=${PYTHON:-/usr/bin/python3}
# Others may be editing the tree while it is measured: say what was built.
tree="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
git diff --quiet HEAD -- . 2>/dev/null || tree="$tree with uncommitted changes"

cmake --preset release 1>&2
cmake --build --preset release -j "$jobs" --target velko velko-bench-frames velko-bench-pattern velko_swirl 1>&2

frames=out/peer-frames
mkdir -p "$frames"
build-release/velko-bench-pattern --out "$frames"

# Velko: the render alone, through the stand-in, run case by case beside its peers.
"$python" -B bench/peers/compare.py --frames "$frames" --velko-bench build-release/velko-bench-frames \
  --velko-repetitions "${BENCH_REPETITIONS:-5}" \
  --threads "1,$cores" --repeats "${PEER_REPEATS:-7}" --magick-repeats "${MAGICK_REPEATS:-5}" \
  --markdown out/bench-peers.md --tree "$tree"

# The plug-in inside ffmpeg, beside frei0r's own distort0r and no filter.
bench/frei0r/ffmpeg_pipelines.sh build-release/frei0r-1 out/bench-peers.md
