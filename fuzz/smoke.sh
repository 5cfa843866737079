#!/usr/bin/env bash
# Runs one libFuzzer harness for a fixed number of seconds on its seeds and a
# corpus kept in a work folder. Prints the fuzzer's log only when it fails: a
# crash, a sanitizer report, a leak or an input over 5 seconds is a finding.
# The log and the findings go to a new folder of this run's own inside the work
# folder (kept when it fails), so runs side by side never mix them.
# Usage: fuzz/smoke.sh <harness-binary> <seed-dir> <work-dir> <seconds>
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4

mkdir -p "$work/corpus"
run=$(mktemp -d "$work/run-XXXXXXXX")
log="$run/smoke.log"
status=0
"$fuzzer" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -artifact_prefix="$run/" \
  -print_final_stats=1 "$work/corpus" "$seeds" >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  cat "$log"
  echo "smoke: $(basename "$fuzzer") failed with status $status; inputs are kept in $run" >&2
  exit 1
fi
rm -rf "$run"
