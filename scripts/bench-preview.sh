#!/usr/bin/env bash
# Times velko-preview's page in headless chromium: from a slider event to the
# updated picture, on a 3840x2160 picture, for the fast preview and the full
# resolution. Arguments go to velko-preview (e.g. --preview-downsample 2).
# Usage: scripts/bench-preview.sh [BUILD_DIR] [-- velko-preview options]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [ "$#" -gt 0 ] && [ "$1" != "--" ]; then build=$1; shift; fi
[ "${1:-}" = "--" ] && shift
tests/preview/install.sh
build=$(realpath "$build")
VELKO_PREVIEW="$build/velko-preview" VELKO_APPLY="$build/velko-apply" node tests/preview/bench.mjs "$@"
