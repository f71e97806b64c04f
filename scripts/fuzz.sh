#!/usr/bin/env bash
# Fuzzes whole frames through the host stand-in for SECONDS seconds on every
# core (FUZZ_JOBS to use fewer): builds the fuzz preset, seeds a work corpus in
# the build folder from fuzz/corpus, runs libFuzzer in fork mode, then merges
# what it found back into the work corpus, minimised. Exits non-zero on a
# finding and says how to reproduce it. FUZZ_KEEP_GOING=1 goes on past
# findings (collecting them all) instead of stopping at the first.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: scripts/fuzz.sh SECONDS}
scripts/deps.sh

build=build-fuzz
cmake --preset fuzz >/dev/null
cmake --build "$build" -j "$(nproc)" --target velko-fuzz velko-fuzz-replay

cores=$(nproc)
jobs=${FUZZ_JOBS:-$cores}
[ "$jobs" -gt "$cores" ] && jobs=$cores
[ "$jobs" -lt 1 ] && jobs=1

work="$build/fuzz-corpus"
findings="$build/fuzz-findings"
mkdir -p "$work" "$findings"
before=$(find "$findings" -type f | wc -l)

echo "fuzzing for ${seconds}s with $jobs processes; work corpus $work"
keep_going=()
[ "${FUZZ_KEEP_GOING:-0}" = 1 ] && keep_going=(-ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
set +e
"$build/velko-fuzz" -fork="$jobs" "${keep_going[@]}" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
  -artifact_prefix="$findings/" "$work" fuzz/corpus 2>&1 | tee "$build/fuzz.log" |
  grep -E '^#[0-9]+: cov|INFO: fuzzed|crash|deadly|ERROR|velko frame fuzzer'
status=${PIPESTATUS[0]}
set -e

# Keep the work corpus small: only inputs that add coverage survive.
merged="$build/fuzz-corpus.merged"
rm -rf "$merged" && mkdir -p "$merged"
"$build/velko-fuzz" -merge=1 "$merged" "$work" fuzz/corpus >"$build/fuzz-merge.log" 2>&1 &&
  rm -rf "$work" && mv "$merged" "$work"
echo "work corpus: $(find "$work" -type f | wc -l) inputs"

after=$(find "$findings" -type f | wc -l)
if [ "$status" -ne 0 ] || [ "$after" -gt "$before" ]; then
  echo "FUZZING FOUND A PROBLEM (exit $status); inputs in $findings:" >&2
  ls -t "$findings" | head -5 | sed "s|^|  $findings/|" >&2
  echo "reproduce: $build/velko-fuzz <input>   or   build-<any>/velko-fuzz-replay <input>" >&2
  echo "after fixing, copy the input into fuzz/corpus/ so every build replays it" >&2
  exit 1
fi
echo "no findings"
