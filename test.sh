#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, configures, builds the
# host code and the PE images, and runs every test with CTest.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
jobs=$(nproc)

# One build at a time in build/, as ./run.sh does.
mkdir -p build
exec 9>build/.build.lock
flock 9
cmake -S . -B build -G Ninja
cmake --build build -j "$jobs"
exec 9>&-
# A test with no time limit of its own is stopped after 10 minutes: a hang fails the suite well
# inside CI's time instead of using it up.
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

# The host suite once more under AddressSanitizer and UndefinedBehaviorSanitizer
# (leaks included), with a few seconds of every fuzz harness; the emulator runs
# are not repeated there.
cmake -S . -B build-asan -G Ninja -DBOOTROM_SANITIZE=ON -DBOOTROM_FUZZ=ON
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -LE emulator
