#!/usr/bin/env bash
# Prints the size report of the three PE images of a build: file size and each
# section's size, then what reaches BootRom.efi per object and per routine, read
# from the linker's map.
# Usage: tools/size_report.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
images=()
for name in BootRom TestSupport Launcher; do
  if [ -f "$build/image/$name.efi" ]; then images+=("$build/image/$name.efi"); else echo "missing: $build/image/$name.efi" >&2; fi
done
[ "${#images[@]}" -gt 0 ] || exit 1
map=()
if [ "${images[0]}" = "$build/image/BootRom.efi" ] && [ -f "$build/image/BootRom.map" ]; then
  map=(--map "$build/image/BootRom.map" --objects "$build/CMakeFiles/BootRom_efi_objects.dir")
fi
exec python3 "$root/tools/size_report.py" "${map[@]}" "${images[@]}"
