#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the project needs, and only those that are
# missing: a machine that already has them all is not touched.
# Usage: scripts/install-deps.sh [build|test|bench]   (default: test)
set -euo pipefail

build_pkgs=(
  cmake make g++ pkg-config
  liblua5.1-0-dev lua5.1
  liblog4cplus-dev
  libboost-dev libboost-date-time-dev
  libspng-dev libjpeg62-turbo-dev zlib1g-dev
  libhwy-dev
)
test_pkgs=(
  libgtest-dev libbsd-dev
  clang libclang-rt-14-dev clang-format
  valgrind luajit luarocks groff-base
  parallel
  g++-aarch64-linux-gnu qemu-user
  libgtest-dev:arm64 libhwy-dev:arm64
)
bench_pkgs=(
  python3 python3-opencv python3-pil python3-numpy libvips-tools
)

case "${1:-test}" in
  build) wanted=("${build_pkgs[@]}") ;;
  test)  wanted=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
  bench) wanted=("${build_pkgs[@]}" "${test_pkgs[@]}" "${bench_pkgs[@]}") ;;
  *) echo "usage: $0 [build|test|bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing missing packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# The arm64 libraries of the cross build come from the arm64 architecture.
for p in "${missing[@]}"; do
  if [[ "$p" == *:arm64 ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
    break
  fi
done
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
