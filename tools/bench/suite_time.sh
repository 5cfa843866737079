#!/usr/bin/env bash
# Times the whole ./test.sh from a fresh clone on a few cores: clones the checkout's last commit (or
# COMMIT) into a new temporary folder whose name holds a space and a comma, runs ./test.sh there under
# taskset on the first N cores the machine offers (2 by default) and prints each stage's wall-clock
# seconds and CPU seconds (user and system: a loaded machine inflates the first, hardly the second),
# then the whole run's.
# Usage: tools/bench/suite_time.sh [--cores N] [--keep] [COMMIT]
#   --cores N  the number of cores the suite runs on (taskset; ./test.sh's jobs follow nproc)
#   --keep     keep the clone and its log (they are removed when the suite passes)
# Exit status: 0 the suite passed, 1 it failed (the clone and the log are kept), 2 bad usage.
set -uo pipefail

cores=2
keep=
commit=HEAD
while [ $# -gt 0 ]; do
  case $1 in
    --cores)
      if [ $# -lt 2 ] || ! [[ $2 =~ ^[1-9][0-9]*$ ]]; then
        echo "suite_time: --cores takes a number of cores, at least 1" >&2
        exit 2
      fi
      cores=$2
      shift 2
      ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "suite_time: unknown option $1" >&2; exit 2 ;;
    *) commit=$1; shift ;;
  esac
done

checkout=$(cd "$(dirname "$0")/../.." && pwd)
rev=$(git -C "$checkout" rev-parse --verify "$commit^{commit}") || { echo "suite_time: no commit $commit" >&2; exit 2; }
# The first N cores this process may run on.
cpus=$(python3 -c 'import os, sys; n = int(sys.argv[1]); c = sorted(os.sched_getaffinity(0))
if len(c) < n: sys.exit("suite_time: only %d cores to run on" % len(c))
print(",".join(map(str, c[:n])))' "$cores") || exit 2

work=$(mktemp -d)
clone="$work/suite, clone"
log="$work/test.log"
git clone -q --no-local "$checkout" "$clone" && git -C "$clone" checkout -q "$rev" || { echo "suite_time: clone failed" >&2; exit 1; }
echo "suite_time: $(git -C "$clone" log -1 --format='%h %s' | cut -c1-100)"
echo "suite_time: ./test.sh on cores $cpus in $clone"

# CPU seconds (user, system) of this shell's finished children.
children_cpu() {
  local stat
  read -r stat </proc/$$/stat
  stat=${stat##*) }
  set -- $stat
  awk -v u="${14}" -v s="${15}" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f %.2f\n", u / hz, s / hz }'
}

start=$EPOCHREALTIME
cpu_before=$(children_cpu)
taskset -c "$cpus" "$clone/test.sh" >"$log" 2>&1
status=$?
cpu_after=$(children_cpu)
end=$EPOCHREALTIME

printf '%-34s %8s %8s %8s\n' stage wall user sys
sed -n 's/^test\.sh: time: \(.*\): \([0-9.]*\) s, user \([0-9.]*\) s, sys \([0-9.]*\) s$/\1\t\2\t\3\t\4/p' "$log" |
  awk -F'\t' '{ printf "%-34s %8.1f %8.1f %8.1f\n", $1, $2, $3, $4 }'
awk -v start="$start" -v end="$end" -v before="$cpu_before" -v after="$cpu_after" \
  'BEGIN { split(before, b, " "); split(after, a, " ")
           printf "%-34s %8.1f %8.1f %8.1f\n", "whole ./test.sh (set-up included)", end - start, a[1] - b[1], a[2] - b[2] }'
load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "suite_time: load average at the end: $load"

if [ $status -ne 0 ]; then
  echo "suite_time: ./test.sh failed (exit $status); its log: $log" >&2
  grep '^test\.sh: ' "$log" >&2
  exit 1
fi
if [ -n "$keep" ]; then
  echo "suite_time: kept $work"
else
  rm -rf "$work"
fi
