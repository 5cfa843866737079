#!/usr/bin/env bash
# Runs longer fuzz campaigns on demand, one harness or all of them at once,
# each in libFuzzer's fork mode, keeping going after a finding so that one
# campaign collects them all. Corpus and logs stay in the build folder; each
# finding is also copied to tests/regressions/fuzz/<harness>/, where the
# regression tests replay it in every run of the suite. The summary gives
# executions, seconds and findings per harness. Stopping the script (Ctrl-C,
# SIGTERM, SIGHUP) stops its campaigns.
# Usage: scripts/fuzz-campaign.sh <harness|all> <seconds> [build-dir] [processes]
#   harness: format, devpath, flash, bootpath or entry
#   build-dir: a build configured with -DBOOTROM_FUZZ=ON (default: build-asan)
#   processes: fuzzing processes per harness (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$#" -lt 2 ]; then
  sed -n '2,12p' "$0" >&2
  exit 2
fi
which=$1 seconds=$2 build=${3:-build-asan} processes=${4:-2}
all=(format devpath flash bootpath entry)
case " ${all[*]} all " in
  *" $which "*) ;;
  *) echo "fuzz-campaign: unknown harness '$which' (one of: ${all[*]}, all)" >&2; exit 2 ;;
esac
case "$seconds" in
  '' | *[!0-9]* | 0*) echo "fuzz-campaign: seconds must be a whole number from 1, not '$seconds'" >&2; exit 2 ;;
esac
case "$processes" in
  '' | *[!0-9]* | 0*) echo "fuzz-campaign: processes must be a whole number from 1, not '$processes'" >&2; exit 2 ;;
esac
if [ "$which" = all ]; then harnesses=("${all[@]}"); else harnesses=("$which"); fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DBOOTROM_HOST_ARCH=x64 -DBOOTROM_SANITIZE=ON -DBOOTROM_FUZZ=ON -DBOOTROM_IMAGES=OFF
fi
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build "$build" --target "${targets[@]}" fuzz_seed_corpus

# Each campaign runs in a session of its own, so that stopping the script stops every
# process of it, the fork mode's workers included.
pids=()
stop_campaigns() {
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo "fuzz-campaign: stopped; the campaigns were stopped" >&2
  exit 2
}
trap stop_campaigns INT TERM HUP

for h in "${harnesses[@]}"; do
  dir="$build/fuzz/campaign/$h"
  rm -rf "$dir/findings"
  mkdir -p "$dir/corpus" "$dir/findings"
  setsid "$build/fuzz/fuzz_$h" -fork="$processes" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -artifact_prefix="$dir/findings/" \
    "$dir/corpus" "$build/fuzz/seeds/$h" </dev/null >"$dir/campaign.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
trap - INT TERM HUP

total_findings=0
printf '%-10s %14s %8s %9s\n' harness executions seconds findings
for h in "${harnesses[@]}"; do
  dir="$build/fuzz/campaign/$h"
  last=$(grep -E '^#[0-9]+: cov:' "$dir/campaign.log" | tail -1 || true)
  executions=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  elapsed=$(grep -E 'INFO: exiting: .* time: ' "$dir/campaign.log" | tail -1 | sed -E 's/.*time: ([0-9]+)s.*/\1/' || true)
  findings=$(find "$dir/findings" -type f | wc -l)
  total_findings=$((total_findings + findings))
  # Kept where the regression tests replay them; a name is the input's hash, so a finding made
  # again is kept once.
  if [ "$findings" -ne 0 ]; then
    mkdir -p "tests/regressions/fuzz/$h"
    cp -n "$dir/findings/"* "tests/regressions/fuzz/$h/"
  fi
  printf '%-10s %14s %8s %9s\n' "$h" "${executions:-?}" "${elapsed:-?}" "$findings"
done
if [ "$total_findings" -ne 0 ]; then
  echo "each finding is kept as a regression case in tests/regressions/fuzz/<harness>/ (the regression"
  echo "tests fail on it until it is fixed; commit it with the fix); reproduce one with:"
  echo "  $build/fuzz/fuzz_<harness> tests/regressions/fuzz/<harness>/<file>"
  status=1
fi
exit "$status"
