#!/usr/bin/env bash
# cmake --install lays the plug-in out with the module beside it, under
# lib/frei0r-1 of the prefix, and ffmpeg runs it from there.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
plugins="$prefix/lib/frei0r-1"
for file in velko_swirl.so velko.so; do
  [ -f "$plugins/$file" ] || { echo "not installed: lib/frei0r-1/$file" >&2; exit 1; }
done
env -u VELKO_MODULE FREI0R_PATH="$plugins" ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=64x48:duration=0.25 \
  -vf 'frei0r=velko_swirl:0.75|0.3|0.5/0.5' -f null -
