#!/usr/bin/env bash
# Installs the Debian packages this project needs, when any is missing.
# Usage: scripts/setup.sh [--bench] [extra-package ...]
#   --bench also installs what -DBOOTROM_BENCH=ON needs: Debian's i386 Google Benchmark
#           (libbenchmark-dev:i386), which first enables the i386 architecture in dpkg.
set -euo pipefail

bench_packages=()
if [ "${1:-}" = "--bench" ]; then
  shift
  bench_packages=(libbenchmark-dev:i386)
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    if [ "$(id -u)" -ne 0 ]; then sudo dpkg --add-architecture i386; else dpkg --add-architecture i386; fi
  fi
fi

packages=(
  clang lld cmake ninja-build g++-multilib libclang-rt-14-dev googletest
  qemu-system-x86 ovmf-ia32 ovmf mtools dosfstools fdisk valgrind python3 llvm
  "${bench_packages[@]}" "$@"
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
