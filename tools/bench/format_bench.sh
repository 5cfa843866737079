#!/usr/bin/env bash
# Measures the format engine against glibc's vswprintf on the module's eight messages and the long
# one: counts the instructions of one call of each with callgrind (instructions.sh), then runs the
# format benchmarks pinned to one core, several repetitions, and prints the table with the median
# time ratio and the instruction ratio side by side, and each message's time over a plain copy of
# its text. Pick a core the machine leaves quiet; the instruction ratios hold on a loaded one too.
# Usage: tools/bench/format_bench.sh [--core N] [--repetitions R] [BUILD_DIR]   (a build configured
# with -DBOOTROM_BENCH=ON; default build-bench, core 1, 5 repetitions)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
core=1
repetitions=5
while [ $# -gt 0 ]; do
  case $1 in
    --core) [ $# -ge 2 ] || { echo "--core needs a number" >&2; exit 2; }; core=$2; shift 2 ;;
    --repetitions) [ $# -ge 2 ] || { echo "--repetitions needs a number" >&2; exit 2; }; repetitions=$2; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
build=${1:-$root/build-bench}
bench=$build/tools/bench/bootrom_bench
[ -x "$bench" ] || { echo "no $bench: configure with -DBOOTROM_BENCH=ON and build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/tools/bench/instructions.sh" --counts "$work/counts" "$build" >"$work/instructions" ||
  { cat "$work/instructions" >&2; exit 1; }
taskset -c "$core" "$bench" --benchmark_filter='^format/' --benchmark_repetitions="$repetitions" \
  --instructions="$work/counts" >"$work/table" ||
  { cat "$work/table" >&2; exit 1; }
sed -n '/^comparison/,$p' "$work/table"
