#!/usr/bin/env bash
# Installs the Debian packages this project needs, when any is missing.
# Usage: scripts/setup.sh [--bench] [extra-package ...]
#   --bench also installs what -DBOOTROM_BENCH=ON needs: Debian's i386 Google Benchmark
#           (libbenchmark-dev:i386), which first enables the i386 architecture in dpkg.
# Nothing waits on the terminal: apt-get is given every answer, and sudo is used only when
# it needs no password; otherwise the script says what to run as root and fails.
set -euo pipefail

# Sets as_root to the prefix that runs a command as root, or explains and exits when there is none.
# $1 says what needs root.
find_root() {
  as_root=()
  if [ "$(id -u)" -eq 0 ]; then
    return
  fi
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null </dev/null; then
    as_root=(sudo -n)
    return
  fi
  echo "setup: $1 needs root, and sudo is not there or asks for a password." >&2
  echo "setup: run this script as root, or run as root:" >&2
  echo "  $2" >&2
  exit 1
}

bench_packages=()
if [ "${1:-}" = "--bench" ]; then
  shift
  bench_packages=(libbenchmark-dev:i386)
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    find_root "enabling the i386 architecture" "dpkg --add-architecture i386"
    "${as_root[@]}" dpkg --add-architecture i386 </dev/null
  fi
fi

packages=(
  clang lld cmake ninja-build g++-multilib libclang-rt-14-dev googletest
  qemu-system-x86 ovmf-ia32 ovmf mtools dosfstools fdisk valgrind python3 llvm uefitool-cli openssl sbsigntool efitools
  faketime
  netpbm u-boot-qemu chromium nginx git
  "${bench_packages[@]}" "$@"
)

# One query for every package (a query a package took most of a warm ./run.sh's set-up): the installed
# ones as name:architecture; a name without an architecture is found installed for any.
installed=()
while IFS=$'\t' read -r status name; do
  if [ "$status" = "install ok installed" ]; then
    installed+=("$name")
  fi
done < <(dpkg-query -W -f='${Status}\t${Package}:${Architecture}\n' "${packages[@]}" 2>/dev/null)
missing=()
for p in "${packages[@]}"; do
  found=
  for name in "${installed[@]}"; do
    if [ "$name" = "$p" ] || [ "${name%%:*}" = "$p" ]; then
      found=1
      break
    fi
  done
  if [ -z "$found" ]; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  find_root "installing ${missing[*]}" "apt-get update && apt-get install -y ${missing[*]}"
  echo "setup: installing ${missing[*]}"
  "${as_root[@]}" apt-get update -q </dev/null
  # nginx serves the network runs only, each started by the runner on 127.0.0.1: the service that
  # its package would start on every address at port 80 is kept from starting (invoke-rc.d, which
  # starts it, asks policy-rc.d first), unless the machine already has a policy of its own.
  policy=/usr/sbin/policy-rc.d
  if [[ " ${missing[*]} " == *" nginx "* ]] && [ ! -e "$policy" ] && command -v invoke-rc.d >/dev/null; then
    printf '#!/bin/sh\n# Written by setup.sh while it installs packages: no service starts.\nexit 101\n' |
      "${as_root[@]}" tee "$policy" >/dev/null
    "${as_root[@]}" chmod 755 "$policy"
    trap '"${as_root[@]}" rm -f "$policy"' EXIT
  fi
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q "${missing[@]}" </dev/null
fi
