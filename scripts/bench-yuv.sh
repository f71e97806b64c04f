#!/usr/bin/env bash
# How close 8-bit YUV video comes back from velko-apply --angle 0 (decoded to
# the world's RGB and encoded again), as PSNR of each plane against the
# source (ffmpeg's psnr filter; "inf" where equal). The clips are lossless
# (ffv1), made from RGB pictures with the matrix and range they are tagged
# with, so that every colour fits RGB's range before the round trip.
# Usage: scripts/bench-yuv.sh [--before OTHER/velko-apply] (with --before,
# each clip through the other build too, on the line below).
set -euo pipefail
cd "$(dirname "$0")/.."

before=""
if [[ "${1:-}" == "--before" ]]; then before="$2"; fi
cmake --preset release 1>&2
cmake --build --preset release -j 3 --target velko velko-apply 1>&2
tool=build-release/velko-apply
work=out/bench-yuv
mkdir -p "$work"

# name | lavfi source | pixel format | matrix tag (empty: none) | range tag
clips=(
  "testsrc2 4:2:0 BT.709|testsrc2=size=640x360:rate=25:duration=1|yuv420p|bt709|tv"
  "testsrc2 4:2:0 untagged, odd size|testsrc2=size=641x359:rate=25:duration=1|yuv420p||"
  "testsrc2 4:2:0 BT.601 full range|testsrc2=size=640x360:rate=25:duration=1|yuv420p|smpte170m|pc"
  "testsrc2 4:2:2 BT.709|testsrc2=size=640x360:rate=25:duration=1|yuv422p|bt709|tv"
  "testsrc2 4:4:4 BT.709|testsrc2=size=640x360:rate=25:duration=1|yuv444p|bt709|tv"
  "SMPTE HD bars 4:2:0 BT.709|smptehdbars=size=640x360:rate=25:duration=1|yuv420p|bt709|tv"
  "gradients 4:2:0 BT.709|gradients=size=640x360:rate=25:duration=1:speed=0.05|yuv420p|bt709|tv"
)

psnr() {  # output, source: "y u v" in dB
  ffmpeg -v info -nostdin -i "file:$1" -i "file:$2" -lavfi psnr -f null - 2>&1 |
    sed -n 's/.*PSNR y:\([^ ]*\) u:\([^ ]*\) v:\([^ ]*\) .*/\1 \2 \3/p' | tail -1
}

echo "| clip | build | Y (dB) | U (dB) | V (dB) |"
echo "|---|---|---:|---:|---:|"
for entry in "${clips[@]}"; do
  IFS='|' read -r name source format matrix range <<<"$entry"
  swscale_matrix=bt601
  [[ "$matrix" == bt709 ]] && swscale_matrix=bt709
  tags=()
  [[ -n "$matrix" ]] && tags+=(-colorspace "$matrix")
  [[ -n "$range" ]] && tags+=(-color_range "$range")
  input="$work/$format-${name// /_}.mkv"
  ffmpeg -v error -nostdin -y -f lavfi -i "$source,format=rgb24,scale=out_color_matrix=$swscale_matrix:out_range=${range:-tv},format=$format" \
    "${tags[@]}" -c:v ffv1 "file:$input"
  for build in "$tool" ${before:+"$before"}; do
    output="$work/copy.mkv"
    "$build" "$input" "$output" --angle 0 --codec ffv1 --pix-fmt "$format" --quiet 2>/dev/null
    read -r y u v <<<"$(psnr "$output" "$input" | awk '{for (i = 1; i <= 3; ++i) printf "%s ", ($i == "inf" ? "inf" : sprintf("%.2f", $i))}')"
    label=this
    [[ "$build" != "$tool" ]] && label=before
    echo "| $name | $label | $y | $u | $v |"
  done
done
