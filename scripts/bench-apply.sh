#!/usr/bin/env bash
# Prints velko-apply's figures: render time and peak resident size on a
# 3840x2160 float frame (against the input and output frames together),
# frames per second on a short 640x360 PNG sequence, and the peak resident
# size over 200 and 2,000 frames of a 1280x720 PNG sequence, which stays flat.
# Usage: scripts/bench-apply.sh [BUILD_DIR]   (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
tool="${1:-build}/velko-apply"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$tool" --pattern "$work/uhd.exr" --size 3840x2160 --depth 32 --angle 0 --quiet
"$tool" "$work/uhd.exr" "$work/uhd-out.exr" --angle 200 --radius 40 --stats --quiet 2>"$work/stats"
frame_mib=$(awk 'BEGIN { print 3840 * 2160 * 16 / 1048576 }')
peak_mib=$(sed -n 's/^peak resident size: \([0-9.]*\) MiB$/\1/p' "$work/stats")
echo "3840x2160 float: rendered $(sed -n 's/^frame 0: rendered [0-9x]* in //p' "$work/stats")"
awk -v p="$peak_mib" -v f="$frame_mib" \
  'BEGIN { printf "3840x2160 float: peak resident %.0f MiB, %.2f x input+output frames (%.0f MiB)\n", p, p / (2 * f), 2 * f }'

start=$(date +%s.%N)
"$tool" --pattern "$work/seq.%03d.png" --size 640x360 --frames 0-95 --angle 0@0,720@95 --quiet
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" 'BEGIN { printf "640x360 8-bit PNG sequence: %.1f frames per second\n", 96 / (e - s) }'

# One 1280x720 frame linked under 2,000 names: the run reads, renders and writes them all.
"$tool" --pattern "$work/frame.png" --size 1280x720 --angle 0 --quiet 2>/dev/null
mkdir "$work/long"
for frame in $(seq 0 1999); do ln "$work/frame.png" "$work/long/in.$frame.png"; done
for last in 199 1999; do
  rm -f "$work"/long/out.*
  "$tool" "$work/long/in.%d.png" "$work/long/out.%d.png" --frames "0-$last" --angle 90 --stats --quiet 2>"$work/stats"
  echo "1280x720 PNG sequence, $((last + 1)) frames: $(sed -n 's/^peak resident size: //p' "$work/stats") peak resident"
done
