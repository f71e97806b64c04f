#!/usr/bin/env bash
# Fuzzes one target, or every one in turn, with libFuzzer:
#   scripts/fuzz.sh TARGET [WORKERS [SECONDS]]
# TARGET: frame (whole lives of the effect through the host stand-in),
# apply-options (velko-apply's option values, keyframes and sequence names),
# module-file (the stand-in's reader of module files: ELF, PE and the property
# list, fed raw bytes), png-decode (the tool's own PNG decoder on a file's
# bytes) or all. WORKERS defaults
# to half the cores ("-" for that default), SECONDS to 60 per target.
# Builds the fuzz preset, seeds a work corpus in the build folder from
# fuzz/corpus/TARGET, runs libFuzzer in fork mode, then merges what it found
# back into the work corpus, minimised, and prints the runs, coverage and
# findings. Exits non-zero on a finding and says how to reproduce it.
# FUZZ_KEEP_GOING=1 goes on past findings (collecting them all) instead of
# stopping at the first.
set -euo pipefail
cd "$(dirname "$0")/.."

targets_known=(frame apply-options module-file png-decode)
usage="usage: scripts/fuzz.sh $(IFS='|'; echo "${targets_known[*]}")|all [WORKERS [SECONDS]]"
target=${1:?$usage}
cores=$(nproc)
workers=${2:--}
[ "$workers" = - ] && workers=$((cores / 2))
seconds=${3:-60}
if ! [[ "$workers" =~ ^[0-9]+$ && "$seconds" =~ ^[0-9]+$ ]]; then
  echo "$usage" >&2
  exit 2
fi
[ "$workers" -gt "$cores" ] && workers=$cores
[ "$workers" -lt 1 ] && workers=1

if [ "$target" = all ]; then
  targets=("${targets_known[@]}")
elif [[ " ${targets_known[*]} " == *" $target "* ]]; then
  targets=("$target")
else
  echo "$usage" >&2
  exit 2
fi

scripts/deps.sh

build=build-fuzz
cmake --preset fuzz >/dev/null
binaries=()
for t in "${targets[@]}"; do binaries+=("velko-fuzz-$t" "velko-fuzz-$t-replay"); done
cmake --build "$build" -j "$((cores < 4 ? cores : 4))" --target "${binaries[@]}"

keep_going=()
[ "${FUZZ_KEEP_GOING:-0}" = 1 ] && keep_going=(-ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)

failed=0
for t in "${targets[@]}"; do
  fuzzer="$build/velko-fuzz-$t"
  seeds="fuzz/corpus/$t"
  work="$build/fuzz-corpus-$t"
  findings="$build/fuzz-findings-$t"
  log="$build/fuzz-$t.log"
  mkdir -p "$work" "$findings"
  # Slow inputs are reported but are no fault; crashes, leaks, time-outs and
  # running out of memory are.
  count_findings() { find "$findings" -type f ! -name 'slow-unit-*' | wc -l; }
  before=$(count_findings)

  echo "=== $t: ${seconds}s with $workers workers; work corpus $work"
  set +e
  "$fuzzer" -fork="$workers" "${keep_going[@]}" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1
  status=$?
  set -e
  grep -E '^velko .*fuzzer: |deadly signal|ERROR: |SUMMARY: ' "$log" | head -20 || true
  # The last status line of fork mode: runs, coverage, features, corpus size.
  last=$(grep -E '^#[0-9]+: cov' "$log" | tail -1)
  echo "$t: ${last:-no status line (see $log)}"

  # Keep the work corpus small: only inputs that add coverage survive.
  merged="$work.merged"
  rm -rf "$merged" && mkdir -p "$merged"
  "$fuzzer" -merge=1 "$merged" "$work" "$seeds" >"$build/fuzz-$t-merge.log" 2>&1 &&
    rm -rf "$work" && mv "$merged" "$work"
  echo "$t: work corpus $(find "$work" -type f | wc -l) inputs"

  slow=$(find "$findings" -type f -name 'slow-unit-*' | wc -l)
  if [ "$slow" -gt 0 ]; then echo "$t: $slow slow inputs (over 10 s each) in $findings"; fi
  after=$(count_findings)
  if [ "$status" -ne 0 ] || [ "$after" -gt "$before" ]; then
    echo "$t: FUZZING FOUND A PROBLEM (exit $status); inputs in $findings:" >&2
    ls -t "$findings" | head -5 | sed "s|^|  $findings/|" >&2
    echo "reproduce: $fuzzer <input>   or   build-<any>/velko-fuzz-$t-replay <input>" >&2
    echo "after fixing, copy the input into $seeds/ so every build replays it" >&2
    failed=1
  else
    echo "$t: no findings"
  fi
done
exit "$failed"
