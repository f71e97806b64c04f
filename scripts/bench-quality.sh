#!/usr/bin/env bash
# The picture quality of the swirl: Velko (through the host stand-in, at 8-bit
# and float) beside ImageMagick -swirl and OpenCV remap (bilinear, 2x2
# supersampled, cubic) on one analytic 1920x1080 frame made at 1x and 4x.
# Prints one table (anti-aliasing PSNR against each method's own 4x render
# box-averaged, inside the swirl and inside the zone plate; the seam; the
# largest change beyond the radius; magenta-fringe pixels; new black pixels on
# an opaque frame with the centre near an edge; the largest float value kept);
# a markdown copy goes to out/bench-quality.md and crops of Velko beside
# ImageMagick at the seam and the zone plate to out/quality-*.png.
# VELKO_BEFORE=path/to/velko-apply adds rows for another build; extra
# arguments go to bench/quality/quality.py (--angle, --radius).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh 1>&2
scripts/deps.sh imagemagick python3-opencv python3-numpy 1>&2
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
python=${PYTHON:-/usr/bin/python3}

cmake --preset release 1>&2
cmake --build --preset release -j "$jobs" --target velko velko-apply 1>&2
mkdir -p out
before=()
[ -n "${VELKO_BEFORE:-}" ] && before=(--velko-before "$VELKO_BEFORE")
"$python" -B bench/quality/quality.py --velko-apply build-release/velko-apply "${before[@]}" \
  --markdown out/bench-quality.md --pictures out "$@"
