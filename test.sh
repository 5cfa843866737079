#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, configures, builds the
# host code and the PE images, and runs every test with CTest.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
