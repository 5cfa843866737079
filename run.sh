#!/usr/bin/env bash
# The main command: installs what is missing, builds the module, the service
# and the launcher, and boots them in the emulator. Options go to the runner
# (emulator/run_emulator.py --help); its exit status is passed through:
# 0 every test passed, 1 a test failed, 2 the run could not complete.
#
# ./run.sh --version says which build the checkout makes (release, commit, clean or modified tree).
#
# ./run.sh --make-stick OUT.img [--force] builds the same way and writes the image of a bootable
# USB stick instead (emulator/make_stick.py).
# Paths in options are taken relative to the directory it is started from.
#
# --build-dir DIR (anywhere among the options) builds in DIR instead of build/ below the checkout,
# for a checkout that cannot be written; DIR itself is made when missing, but not the folders above it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# A script's background job starts with Ctrl-C's signal ignored, which a shell cannot take back; the
# build tools and the emulator take that signal all the same. The run starts again with it at its
# default, so that an interrupt ends it as Ctrl-C in a terminal does.
if [ -n "$(trap -p INT)" ] && [ -z "${BOOTROM_INTERRUPT_RESTORED:-}" ] && env --default-signal=INT true 2>/dev/null
then
  exec env --default-signal=INT BOOTROM_INTERRUPT_RESTORED=1 "$BASH" "$0" "$@"
fi
unset BOOTROM_INTERRUPT_RESTORED
build="$here/build"

# Takes --build-dir DIR out of the options; the runner and the stick maker are then given this one.
options=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --build-dir)
      if [ "$#" -lt 2 ]; then
        echo "run.sh: --build-dir needs a folder" >&2
        exit 2
      fi
      build=$2
      shift 2
      ;;
    --build-dir=*) build=${1#--build-dir=}; shift ;;
    *) options+=("$1"); shift ;;
  esac
done
set -- ${options[@]+"${options[@]}"}
case "$build" in
  "") echo "run.sh: --build-dir needs a folder" >&2; exit 2 ;;
  /*) ;;
  *) build="$PWD/$build" ;;
esac

# An interrupted set-up or build ends like any other incomplete run.
trap 'echo "run.sh: interrupted" >&2; exit 2' INT TERM HUP

# Makes sure that $build is a folder that can be written, making it (and only it) when missing;
# exits with 2 and says why otherwise.
check_build_dir() {
  if [ ! -e "$build" ]; then
    if [ ! -d "$(dirname "$build")" ]; then
      echo "run.sh: cannot make the build folder $build: $(dirname "$build") is not a folder" >&2
      exit 2
    fi
    if mkdir "$build" 2>/dev/null; then
      echo "run.sh: building in the new folder $build" >&2
    elif [ ! -d "$build" ]; then
      echo "run.sh: cannot make the build folder $build: $(dirname "$build") cannot be written" \
           "(a read-only checkout?); build elsewhere with --build-dir DIR" >&2
      exit 2
    fi
  fi
  if [ ! -d "$build" ]; then
    echo "run.sh: the build folder $build is not a folder" >&2
    exit 2
  elif [ ! -w "$build" ] || ! : 2>/dev/null >>"$build/.build.lock"; then
    echo "run.sh: cannot build in $build: it cannot be written (a read-only checkout?);" \
         "build elsewhere with --build-dir DIR" >&2
    exit 2
  fi
}

# Installs what is missing and builds everything in $build; exits with 2 when either fails. Runs
# started side by side take turns to build: a link must not replace a program another build is
# running. The runner holds the same lock shared while it copies the images.
set_up_and_build() {
  check_build_dir
  if ! "$here/scripts/setup.sh" </dev/null; then
    echo "run.sh: installing the required packages failed" >&2
    exit 2
  fi
  exec 9>"$build/.build.lock"
  # A folder configured before is not configured again (most of a warm run's set-up): its build runs
  # cmake again by itself when a CMakeLists.txt or a file it reads has changed.
  if ! flock 9 || { [ ! -f "$build/build.ninja" ] && ! cmake -S "$here" -B "$build" -G Ninja >/dev/null </dev/null; } ||
     ! cmake --build "$build" </dev/null; then
    echo "run.sh: the build failed" >&2
    exit 2
  fi
  exec 9>&-
}

# The Python tools name themselves after the command the user typed.
export BOOTROM_CALLED_AS="run.sh"

# Answers --help, or --version when $2 is "version" (the emulator run's; the stick maker takes none and
# refuses it with the other bad options), or refuses bad options of the tool $1, before installing or
# building anything, when Python is there to check them: exits, or returns when the options are good.
check_options() {
  local tool=$1 version=$2
  shift 2
  for option in "$@"; do
    if [ "$option" = "-h" ] || [ "$option" = "--help" ]; then
      exec python3 "$tool" --help
    fi
  done
  for option in "$@"; do
    if [ "$option" = "--version" ] && [ "$version" = "version" ]; then
      exec python3 "$tool" --version
    fi
  done
  python3 "$tool" --check-options "$@" </dev/null || exit 2
}

stick_usage="./run.sh --make-stick OUT.img [--force] [--build-dir DIR] [--sign-key KEY --sign-cert CERT]"

if [ "${1:-}" = "--make-stick" ]; then
  shift
  BOOTROM_CALLED_AS="run.sh --make-stick"
  # No argument at all is an OUT left out (an empty, unquoted variable, say), not a call for help.
  if [ "$#" -eq 0 ]; then
    echo "run.sh: --make-stick needs OUT: $stick_usage" >&2
    exit 2
  fi
  if command -v python3 >/dev/null 2>&1; then
    check_options "$here/emulator/make_stick.py" "" --build-dir "$build" "$@"
  fi
  set_up_and_build
  exec python3 "$here/emulator/make_stick.py" --build-dir "$build" "$@" </dev/null
fi

for option in "$@"; do
  if [ "$option" = "--make-stick" ]; then
    echo "run.sh: --make-stick comes first: $stick_usage" >&2
    exit 2
  fi
done

if command -v python3 >/dev/null 2>&1; then
  check_options "$here/emulator/run_emulator.py" version "$@"
fi

set_up_and_build
exec python3 "$here/emulator/run_emulator.py" --build-dir "$build" "$@" </dev/null
