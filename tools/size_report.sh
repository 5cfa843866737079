#!/usr/bin/env bash
# Prints the size report of the three PE images of each image set of a build (IA32 in image/, x86-64
# in image-x64/): file size and each section's size, then what reaches BootRom.efi per object and per
# routine, read from the linker's map, and BootRom.efi against its budget.
# Usage: tools/size_report.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
status=0
# The budget of BootRom.efi of a set, as the build's configuration holds it (tools/size/CMakeLists.txt).
budget_of() {
  sed -n "s/^$1:INTERNAL=//p" "$build/CMakeCache.txt" 2>/dev/null
}
# folder, object folder of BootRom.efi, the name of its budget
for set in "image BootRom_efi_objects BOOTROM_IMAGE_BUDGET" "image-x64 BootRom_x64_efi_objects BOOTROM_IMAGE_BUDGET_X64"; do
  read -r folder objects budget_name <<<"$set"
  budget=$(budget_of "$budget_name")
  images=()
  for name in BootRom TestSupport Launcher; do
    if [ -f "$build/$folder/$name.efi" ]; then images+=("$build/$folder/$name.efi"); else echo "missing: $build/$folder/$name.efi" >&2; fi
  done
  if [ "${#images[@]}" -eq 0 ]; then status=1; continue; fi
  map=()
  if [ "${images[0]}" = "$build/$folder/BootRom.efi" ] && [ -f "$build/$folder/BootRom.map" ]; then
    map=(--map "$build/$folder/BootRom.map" --objects "$build/CMakeFiles/$objects.dir" ${budget:+--budget "$budget"})
  fi
  echo "== $folder"
  python3 "$root/tools/size_report.py" "${map[@]}" "${images[@]}" || status=1
done
exit "$status"
