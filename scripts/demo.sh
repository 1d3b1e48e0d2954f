#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo: filters the shipped sample with a few built-in kernels and one
# kernel given on the command line, then makes the contact sheet of all 50
# built-ins. Usage: scripts/demo.sh [BUILD_DIR]   (default: build)
# Results go to out/ at the top of the repository.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
engine="$build/bin/engine"
if [ ! -x "$engine" ]; then
  echo "demo: $engine not found; build first (make build)" >&2
  exit 2
fi
sample="$root/examples/data/sample.png"
out="$root/out"
mkdir -p "$out"

command="$build/bin/filter-image"

echo "== the built-in kernels"
"$command" --list
for spec in "0 blur" "5 sharpen" "17 sobel" "19 emboss" "32 newspaper"; do
  set -- $spec
  echo "== built-in $1 ($2)"
  "$command" "$sample" "$out/sample-$1-$2.png" "$1"
done
echo "== a kernel of your own: 3x3 sharpen 0 -1 0 / -1 5 -1 / 0 -1 0"
"$command" "$sample" "$out/sample-custom-sharpen.png" 3,1,0,-1,0,-1,5,-1,0,-1,0
echo "== contact sheet of all 50 built-ins"
"$engine" -q "$root/examples/gallery.lua" "$sample" "$out/gallery.png"

echo
echo "Results are in $out:"
ls -1 "$out"
