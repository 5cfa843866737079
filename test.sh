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

# Runs the command that follows at the lowest priority: the shell that runs it (a stage's own) and every
# process it starts.
lowest_priority() {
  renice -n 19 -p "$BASHPID" >/dev/null
  "$@"
}

# Prints the CPU seconds (user and system) that the finished children of the process $1 (a shell) have
# used, as two numbers with two decimals.
children_cpu() {
  local stat
  read -r stat <"/proc/$1/stat"
  stat=${stat##*) }
  # After the command's name: fields 14 and 15 (from the state) are the children's user and system ticks.
  set -- $stat
  awk -v u="${14}" -v s="${15}" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f %.2f\n", u / hz, s / hz }'
}

# Runs the command that follows the stage's name $1 in a shell of its own and returns its status; ends with
# a line of the stage's wall-clock seconds and the CPU seconds its processes used (tools/bench/suite_time.sh
# reads them): "test.sh: time: NAME: WALL s, user USER s, sys SYS s".
timed() {
  local name=$1
  shift
  (
    start=$EPOCHREALTIME
    "$@"
    status=$?
    shell=$BASHPID
    cpu=$(children_cpu "$shell")
    awk -v name="$name" -v start="$start" -v end="$EPOCHREALTIME" -v cpu="$cpu" \
      'BEGIN { split(cpu, c, " "); printf "test.sh: time: %s: %.1f s, user %.1f s, sys %.1f s\n", name, end - start, c[1], c[2] }'
    exit "$status"
  )
}

# Runs one stage, the command that follows its name, timed, and notes it when it fails.
stage() {
  if ! timed "$@"; then
    echo "test.sh: stage failed: $1" >&2
    failed+=("$1")
  fi
}

# The second build starts at once beside the first build and its tests, at the lowest priority, so that it
# takes only what they leave of the cores (boots wait on the firmware); its output is shown when the first
# build's tests are done, and its time is its own. It is stopped when this script stops early.
# The host suite there is a 64-bit build whose UINTN, pointers and EFIAPI convention are x86-64's, so that
# a width slip or a layout mistake fails a host test rather than a boot, built with AddressSanitizer and
# UndefinedBehaviorSanitizer (leaks included), with a few seconds of every fuzz harness. The images and the
# tests that read or boot them are the first build's alone.
mkdir -p build-asan
set -m
timed "64-bit sanitizer build" lowest_priority build build-asan -DBOOTROM_HOST_ARCH=x64 -DBOOTROM_SANITIZE=ON \
  -DBOOTROM_FUZZ=ON -DBOOTROM_IMAGES=OFF >build-asan/test-build.log 2>&1 &
second_build=$!
set +m
trap 'kill -TERM -- "-$second_build" 2>/dev/null' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# A test with no time limit of its own is stopped after 10 minutes: a hang fails the suite well
# inside CI's time instead of using it up.
stage "build" build build
stage "tests" ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

wait "$second_build"
built=$?
trap - EXIT
cat build-asan/test-build.log
if [ "$built" -ne 0 ]; then
  echo "test.sh: stage failed: 64-bit sanitizer build" >&2
  failed+=("64-bit sanitizer build")
fi
stage "64-bit sanitizer tests and fuzz runs" ctest --test-dir build-asan --output-on-failure -j "$jobs" \
  --timeout 600 -LE emulator

if [ "${#failed[@]}" -gt 0 ]; then
  for name in "${failed[@]}"; do
    echo "test.sh: failed: $name" >&2
  done
  exit 1
fi
echo "test.sh: every stage passed"
