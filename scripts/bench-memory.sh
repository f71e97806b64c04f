#!/usr/bin/env bash
# Prints velko-apply's resident size as a long 1280x720 PNG sequence goes
# through it (2,000 frames by default): sampled from /proc every 0.1 s and
# shown every 100 frames written, with the peak so far. With --before OTHER
# (another build's velko-apply) both run, one after the other, side by side.
# Usage: scripts/bench-memory.sh [--frames N] [--before OTHER/velko-apply] [BUILD_DIR]   (default build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
frames=2000
before=
build=build-release
while (($#)); do
  case "$1" in
    --frames) frames=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    *) build=$1; shift ;;
  esac
done
tool="$build/velko-apply"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One frame linked under every name: the run reads, renders and writes them all.
"$tool" --pattern "$work/frame.png" --size 1280x720 --angle 0 --quiet 2>/dev/null
mkdir "$work/in"
for ((frame = 0; frame < frames; ++frame)); do ln "$work/frame.png" "$work/in/$frame.png"; done

# Prints "frames-written resident-MiB peak-MiB" for every 100 frames, then the run's end.
sample() {
  rm -rf "$work/out" && mkdir "$work/out"
  "$1" "$work/in/%d.png" "$work/out/%d.png" --frames "0-$((frames - 1))" --angle 90 --quiet &
  local pid=$! mark=0 written rss peak
  while [[ -r /proc/$pid/status ]]; do
    rss=$(awk '/^VmRSS/ { print int($2 / 1024) }' "/proc/$pid/status" 2>/dev/null || true)
    peak=$(awk '/^VmHWM/ { print int($2 / 1024) }' "/proc/$pid/status" 2>/dev/null || true)
    [[ -n "$rss" ]] || break
    written=$(find "$work/out" -maxdepth 1 -name '[0-9]*.png' | wc -l)
    if ((written >= mark)); then
      echo "$written $rss $peak"
      mark=$(((written / 100 + 1) * 100))
    fi
    sleep 0.1
  done
  wait "$pid"
}

sample "$tool" >"$work/after"
if [[ -n "$before" ]]; then
  sample "$before" >"$work/before"
  echo "frames written | resident MiB (peak) | before: frames written | resident MiB (peak)"
  paste -d' ' "$work/after" "$work/before" |
    awk '{ printf "%14s | %6s (%s) | %22s | %6s (%s)\n", $1, $2, $3, $4, $5, $6 }'
else
  echo "frames written | resident MiB (peak)"
  awk '{ printf "%14s | %6s (%s)\n", $1, $2, $3 }' "$work/after"
fi
