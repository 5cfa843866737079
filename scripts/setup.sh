#!/usr/bin/env bash
# Installs the Debian packages this project needs, when any is missing.
# Usage: scripts/setup.sh [extra-package ...]
set -euo pipefail

packages=(
  clang lld cmake ninja-build g++-multilib libclang-rt-14-dev googletest
  qemu-system-x86 ovmf-ia32 ovmf mtools dosfstools valgrind python3
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi
