#!/usr/bin/env bash
# Builds the release preset and prints the benchmark figures: the pixel
# functions' cost per pixel and whole-frame renders through the host stand-in.
# Raw results land in out/bench-pixel.json and out/bench-frames.json, the tables
# also in out/bench.md. Extra arguments go to velko-bench-frames, e.g.
#   scripts/bench.sh --benchmark_filter=3840x2160 --threads=1,8
# BENCH_REPETITIONS (default 5) sets the repetitions whose median is reported.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh 1>&2
# Leave cores for whoever shares the machine while building.
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
repetitions=${BENCH_REPETITIONS:-5}
python=${PYTHON:-/usr/bin/python3}
# Others may be editing the tree while it is measured: say what was built.
tree="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
git diff --quiet HEAD -- . 2>/dev/null || tree="$tree with uncommitted changes"

cmake --preset release 1>&2
cmake --build --preset release -j "$jobs" --target velko velko-bench-pixel velko-bench-frames 1>&2
mkdir -p out

# The console output of Google Benchmark goes to stderr, the tables to stdout.
build-release/velko-bench-pixel --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true \
  --benchmark_out=out/bench-pixel.json --benchmark_out_format=json 1>&2
build-release/velko-bench-frames --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true \
  --benchmark_out=out/bench-frames.json --benchmark_out_format=json "$@" 1>&2

"$python" -B bench/report.py out/bench-pixel.json out/bench-frames.json --markdown out/bench.md --tree "$tree"
