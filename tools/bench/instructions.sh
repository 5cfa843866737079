#!/usr/bin/env bash
# Counts the instructions of one call of each tracked operation with callgrind:
# the entry point, the unload routine, each test run, one ConOutPrint of each of
# the module's messages, and one FormatTextV (and glibc's vswprintf for
# comparison) of each of them and of the long message. Prints a table; exits
# non-zero when a run fails or a test run does not read exactly the expected
# flash addresses. With --counts FILE, also writes the format counts as
# "name<TAB>module<TAB>glibc" lines, which bootrom_bench --instructions=FILE reads.
# Usage: tools/bench/instructions.sh [--counts FILE] [BUILD_DIR]   (a build configured with -DBOOTROM_BENCH=ON)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
counts=
if [ "${1:-}" = "--counts" ]; then
  [ $# -ge 2 ] || { echo "--counts needs a file name" >&2; exit 2; }
  counts=$2
  shift 2
fi
build=${1:-$root/build-bench}
driver=$build/tools/bench/bootrom_instructions
[ -x "$driver" ] || { echo "no $driver: configure with -DBOOTROM_BENCH=ON and build" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# count OPERATION: prints "total own extra" for one call of OPERATION.
count() {
  local op=$1 out=$work/$1.out
  if ! valgrind --tool=callgrind --toggle-collect=BenchMeasured --callgrind-out-file="$out" \
        "$driver" "$op" >"$work/$op.stdout" 2>"$work/$op.log"; then
    grep -v '^==' "$work/$op.log" >&2 || true
    echo "$op failed" >&2
    return 1
  fi
  local total own
  total=$(awk '/^totals:/ {print $2}' "$out")
  # The module's own instructions: self cost of functions defined in the module's source folders.
  own=$(cd "$work" && callgrind_annotate --auto=no --inclusive=no --threshold=100 "$out" 2>/dev/null |
        awk -v root="$root" '
          { gsub(",", "", $1) }
          $1 ~ /^[0-9]+$/ {
            for (i = 2; i <= NF; i++) if (index($i, root "/") == 1) {
              f = substr($i, length(root) + 2)
              if (f ~ /^(text|lib|module|testsupport|provisioning)\//) s += $1
              break
            }
          }
          END { print s + 0 }')
  local extra
  extra=$(cat "$work/$op.stdout")
  echo "$total $own $extra"
}

printf '%-44s %12s %12s  %s\n' "operation (one call)" "instructions" "module own" "checked"
row() {
  local op=$1 label=$2 result
  result=$(count "$op") || exit 1
  set -- $result
  local total=$1 own=$2; shift 2
  printf '%-44s %12s %12s  %s\n' "$label" "$total" "$own" "$*"
}
row entry "BootRomEntryPoint (service running)"
row unload "BootRomUnload"
row checksum-test "RunBootRomChecksumTest (valid 4-volume flash)"
row mac-test "RunMacAddressChecksumTest (valid record)"
mapfile -t names < <("$driver" --list | awk -F'\t' '/^print-/ {print $2}')
for i in 1 2 3 4 5 6 7 8; do
  row "print-$i" "ConOutPrint ${names[$((i - 1))]#ConOutPrint of }"
done
mapfile -t formatted < <("$driver" --list | awk -F'\t' '/^format-/ {print $2}')
[ -z "$counts" ] || : >"$counts"
for i in $(seq 1 "${#formatted[@]}"); do
  f=$(count "format-$i") || exit 1
  g=$(count "vswprintf-$i") || exit 1
  set -- $f; fi_=$1; fo=$2; set -- $g; gi=$1
  ratio=$(awk -v a="$fi_" -v b="$gi" 'BEGIN { printf "%.2f", b / a }')
  printf '%-44s %12s %12s  %s\n' "FormatTextV message $i (vswprintf: $gi)" "$fi_" "$fo" "glibc/module ${ratio}x"
  [ -z "$counts" ] || printf '%s\t%s\t%s\n' "${formatted[$((i - 1))]}" "$fi_" "$gi" >>"$counts"
done
echo "(instructions: everything executed inside the call, the fake firmware and the service included;"
echo " module own: the self cost of the module's own functions)"
