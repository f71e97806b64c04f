#!/usr/bin/env bash
# ffmpeg decoding a 1080p H.264 clip (testsrc2, 24 fps, 10 s) four ways: with no
# filter, with only the conversion to RGBA that a frei0r filter costs, through
# frei0r's own distort0r (its defaults), and through velko_swirl (angle 90,
# radius 30 %, the middle). Frames per second of the whole run, the best of
# FFMPEG_REPEATS runs (default 3); ffmpeg and the plug-in use every core.
# Usage: ffmpeg_pipelines.sh PLUGIN_FOLDER [MARKDOWN_FILE_TO_APPEND_TO]
set -euo pipefail
plugins=$(cd "$1" && pwd)
markdown=${2:-}
repeats=${FFMPEG_REPEATS:-3}
seconds=10
rate=24
frames=$(( seconds * rate ))

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clip="$work/clip-1080p.mp4"
ffmpeg -v error -nostdin -f lavfi -i "testsrc2=size=1920x1080:rate=$rate:duration=$seconds" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p "$clip"

# The best wall time of the runs, in seconds.
best_time() {
  local best=""
  for _ in $(seq "$repeats"); do
    local start end
    start=$(date +%s.%N)
    FREI0R_PATH="$plugins:/usr/lib/frei0r-1" ffmpeg -v error -nostdin -i "$clip" "$@" -f null -
    end=$(date +%s.%N)
    best=$(awk -v a="$start" -v b="$end" -v best="$best" 'BEGIN { t = b - a; print (best == "" || t < best) ? t : best }')
  done
  echo "$best"
}

rows=()
row() {
  local name=$1
  shift
  local time
  time=$(best_time "$@")
  rows+=("$(awk -v n="$name" -v f="$frames" -v t="$time" 'BEGIN { printf "| %s | %.1f | %.2f |", n, f / t, t }')")
}
row "no filter" 
row "conversion to RGBA only (\`format=rgba\`)" -vf format=rgba
row "frei0r \`distort0r\` (defaults)" -vf frei0r=distort0r
row "Velko \`velko_swirl\` (angle 90, radius 30 %)" -vf "frei0r=velko_swirl:0.5625|0.3|0.5/0.5"

table=("" "ffmpeg decoding a 1920x1080 H.264 clip ($frames frames), $(nproc) cores, best of $repeats:" ""
  "| pipeline | frames per second | seconds |" "|---|---:|---:|" "${rows[@]}")
printf '%s\n' "${table[@]}"
if [ -n "$markdown" ]; then printf '%s\n' "${table[@]}" >> "$markdown"; fi
