#!/usr/bin/env bash
# Runs longer fuzz campaigns on demand, one harness or all of them at once,
# each in libFuzzer's fork mode, keeping going after a finding so that one
# campaign collects them all. Corpus, findings and logs stay in the build
# folder; the summary gives executions, seconds and findings per harness.
# Usage: scripts/fuzz-campaign.sh <harness|all> <seconds> [build-dir] [processes]
#   harness: format, devpath, flash, bootpath or entry
#   build-dir: a build configured with -DBOOTROM_FUZZ=ON (default: build-asan)
#   processes: fuzzing processes per harness (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$#" -lt 2 ]; then
  sed -n '2,10p' "$0" >&2
  exit 2
fi
which=$1 seconds=$2 build=${3:-build-asan} processes=${4:-2}
all=(format devpath flash bootpath entry)
case " ${all[*]} all " in
  *" $which "*) ;;
  *) echo "fuzz-campaign: unknown harness '$which' (one of: ${all[*]}, all)" >&2; exit 2 ;;
esac
case "$seconds" in
  '' | *[!0-9]*) echo "fuzz-campaign: seconds must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac
if [ "$which" = all ]; then harnesses=("${all[@]}"); else harnesses=("$which"); fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DBOOTROM_SANITIZE=ON -DBOOTROM_FUZZ=ON
fi
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build "$build" --target "${targets[@]}" fuzz_seed_corpus

# Runs one harness's campaign in the background.
run_campaign() {
  local h=$1 dir="$build/fuzz/campaign/$1"
  mkdir -p "$dir/corpus" "$dir/findings"
  "$build/fuzz/fuzz_$h" -fork="$processes" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -artifact_prefix="$dir/findings/" \
    "$dir/corpus" "$build/fuzz/seeds/$h" >"$dir/campaign.log" 2>&1
}

pids=()
for h in "${harnesses[@]}"; do
  run_campaign "$h" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

total_findings=0
printf '%-10s %14s %8s %9s\n' harness executions seconds findings
for h in "${harnesses[@]}"; do
  dir="$build/fuzz/campaign/$h"
  last=$(grep -E '^#[0-9]+: cov:' "$dir/campaign.log" | tail -1 || true)
  executions=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  elapsed=$(grep -E 'INFO: exiting: .* time: ' "$dir/campaign.log" | tail -1 | sed -E 's/.*time: ([0-9]+)s.*/\1/' || true)
  findings=$(find "$dir/findings" -type f | wc -l)
  total_findings=$((total_findings + findings))
  printf '%-10s %14s %8s %9s\n' "$h" "${executions:-?}" "${elapsed:-?}" "$findings"
done
if [ "$total_findings" -ne 0 ]; then
  echo "findings are in $build/fuzz/campaign/<harness>/findings; reproduce one with: $build/fuzz/fuzz_<harness> <file>"
  status=1
fi
exit "$status"
