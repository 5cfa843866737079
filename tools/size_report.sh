#!/usr/bin/env bash
# Prints the size report of the three PE images of a build: file size, each
# section's size, and what each object file of BootRom.efi brings.
# Usage: tools/size_report.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
images=()
for name in BootRom TestSupport Launcher; do
  if [ -f "$build/image/$name.efi" ]; then images+=("$build/image/$name.efi"); else echo "missing: $build/image/$name.efi" >&2; fi
done
[ "${#images[@]}" -gt 0 ] || exit 1
exec python3 "$root/tools/size_report.py" --objects "$build/CMakeFiles/BootRom_efi_objects.dir" "${images[@]}"
