#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, configures, builds the
# host code and the PE images, and runs every test with CTest; then the host
# suite once more as a 64-bit build under the sanitizers, with a few seconds of
# every fuzz harness.
# Every stage runs even when one before it failed, and the failed ones are named
# at the end. Exit status: 0 every stage passed, 1 a stage failed (a build or a
# test), 2 installing the required packages failed, so nothing could run.
set -uo pipefail
cd "$(dirname "$0")"
if ! scripts/setup.sh; then
  echo "test.sh: installing the required packages failed" >&2
  exit 2
fi
jobs=$(nproc)
failed=()

# Configures and builds in the folder $1 with the cmake options that follow. One build at a time in
# a folder, as ./run.sh does: a second ./test.sh (or ./run.sh) waits for it.
build() {
  local dir=$1
  shift
  mkdir -p "$dir" && (
    flock 9 && cmake -S . -B "$dir" -G Ninja "$@" && cmake --build "$dir" -j "$jobs"
  ) 9>"$dir/.build.lock"
}

# Prints the CPU seconds (user and system) that the finished children of the script's shell have used, as two
# numbers with two decimals: every stage's commands are waited for, so their processes count.
children_cpu() {
  local stat
  read -r stat </proc/$$/stat
  stat=${stat##*) }
  # After the command's name: fields 14 and 15 (from the state) are the children's user and system ticks.
  set -- $stat
  awk -v u="${14}" -v s="${15}" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f %.2f\n", u / hz, s / hz }'
}

# Runs one stage, the command that follows its name, and notes it when it fails. Each stage ends with a
# line of its wall-clock seconds and the CPU seconds its processes used (tools/bench/suite_time.sh reads
# them): "test.sh: time: NAME: WALL s, user USER s, sys SYS s".
stage() {
  local name=$1 start cpu_before cpu_after
  shift
  start=$EPOCHREALTIME
  cpu_before=$(children_cpu)
  if ! "$@"; then
    echo "test.sh: stage failed: $name" >&2
    failed+=("$name")
  fi
  cpu_after=$(children_cpu)
  awk -v name="$name" -v start="$start" -v end="$EPOCHREALTIME" -v before="$cpu_before" -v after="$cpu_after" \
    'BEGIN { split(before, b, " "); split(after, a, " ")
             printf "test.sh: time: %s: %.1f s, user %.1f s, sys %.1f s\n", name, end - start, a[1] - b[1], a[2] - b[2] }'
}

# A test with no time limit of its own is stopped after 10 minutes: a hang fails the suite well
# inside CI's time instead of using it up.
stage "build" build build
stage "tests" ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

# The host suite once more as a 64-bit build whose UINTN, pointers and EFIAPI convention are
# x86-64's, so that a width slip or a layout mistake fails a host test rather than a boot, built with
# AddressSanitizer and UndefinedBehaviorSanitizer (leaks included), with a few seconds of every fuzz
# harness. The images and the tests that read or boot them are the first build's alone.
stage "64-bit sanitizer build" build build-asan -DBOOTROM_HOST_ARCH=x64 -DBOOTROM_SANITIZE=ON -DBOOTROM_FUZZ=ON \
  -DBOOTROM_IMAGES=OFF
stage "64-bit sanitizer tests and fuzz runs" ctest --test-dir build-asan --output-on-failure -j "$jobs" \
  --timeout 600 -LE emulator

if [ "${#failed[@]}" -gt 0 ]; then
  for name in "${failed[@]}"; do
    echo "test.sh: failed: $name" >&2
  done
  exit 1
fi
echo "test.sh: every stage passed"
