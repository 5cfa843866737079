#!/usr/bin/env bash
# The main command: installs what is missing, builds the module, the service
# and the launcher, and boots them in the emulator. Options go to the runner
# (emulator/run_emulator.py --help); its exit status is passed through:
# 0 every test passed, 1 a test failed, 2 the run could not complete.
#
# ./run.sh --make-stick OUT.img [--force] builds the same way and writes the image of a bootable
# USB stick instead (emulator/make_stick.py).
# Paths in options are taken relative to the directory it is started from.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$here/build"

# An interrupted set-up or build ends like any other incomplete run.
trap 'echo "run.sh: interrupted" >&2; exit 2' INT TERM HUP

# Installs what is missing and builds everything in $build; exits with 2 when either fails. Runs
# started side by side take turns to build: a link must not replace a program another build is
# running. The runner holds the same lock shared while it copies the images.
set_up_and_build() {
  if ! "$here/scripts/setup.sh" </dev/null; then
    echo "run.sh: installing the required packages failed" >&2
    exit 2
  fi
  mkdir -p "$build"
  exec 9>"$build/.build.lock"
  if ! flock 9 || ! cmake -S "$here" -B "$build" -G Ninja >/dev/null </dev/null || \
     ! cmake --build "$build" </dev/null; then
    echo "run.sh: the build failed" >&2
    exit 2
  fi
  exec 9>&-
}

if [ "${1:-}" = "--make-stick" ]; then
  shift
  if command -v python3 >/dev/null 2>&1 && [ "$#" -eq 0 ]; then
    exec python3 "$here/emulator/make_stick.py" --help
  fi
  set_up_and_build
  exec python3 "$here/emulator/make_stick.py" --build-dir "$build" "$@" </dev/null
fi

# Refuse bad options (and answer --help) before installing or building anything,
# when Python is there to check them.
if command -v python3 >/dev/null 2>&1; then
  for option in "$@"; do
    if [ "$option" = "-h" ] || [ "$option" = "--help" ]; then
      exec python3 "$here/emulator/run_emulator.py" --help
    fi
  done
  python3 "$here/emulator/run_emulator.py" --check-options "$@" </dev/null || exit 2
fi

set_up_and_build
exec python3 "$here/emulator/run_emulator.py" --build-dir "$build" "$@" </dev/null
