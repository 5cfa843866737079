#!/usr/bin/env bash
# The main command: installs what is missing, builds the module, the service
# and the launcher, and boots them in the emulator. Options go to the runner
# (emulator/run_emulator.py --help); its exit status is passed through:
# 0 every test passed, 1 a test failed, 2 the run could not complete.
#
# ./run.sh --make-stick OUT.img [--force] builds the same way and writes the image of a bootable
# USB stick instead (emulator/make_stick.py); OUT.img is taken relative to where it is started.
set -euo pipefail

if [ "${1:-}" = "--make-stick" ]; then
  shift
  here=$(cd "$(dirname "$0")" && pwd)
  if command -v python3 >/dev/null 2>&1 && [ "$#" -eq 0 ]; then
    exec python3 "$here/emulator/make_stick.py" --help
  fi
  if ! "$here/scripts/setup.sh"; then
    echo "run.sh: installing the required packages failed" >&2
    exit 2
  fi
  if ! cmake -S "$here" -B "$here/build" -G Ninja >/dev/null || ! cmake --build "$here/build"; then
    echo "run.sh: the build failed" >&2
    exit 2
  fi
  exec python3 "$here/emulator/make_stick.py" --build-dir "$here/build" "$@"
fi

cd "$(dirname "$0")"

# Refuse bad options (and answer --help) before installing or building anything,
# when Python is there to check them.
if command -v python3 >/dev/null 2>&1; then
  for option in "$@"; do
    if [ "$option" = "-h" ] || [ "$option" = "--help" ]; then
      exec python3 emulator/run_emulator.py --help
    fi
  done
  python3 emulator/run_emulator.py --check-options "$@" || exit 2
fi

if ! scripts/setup.sh; then
  echo "run.sh: installing the required packages failed" >&2
  exit 2
fi
if ! cmake -S . -B build -G Ninja >/dev/null || ! cmake --build build; then
  echo "run.sh: the build failed" >&2
  exit 2
fi
exec python3 emulator/run_emulator.py --build-dir build "$@"
