#!/bin/sh
# SPDX-License-Identifier: MIT
# Generates the documentation's pictures and the kernel page into OUT: the
# kernel page kernels.md with kernels/*.png (docs/make-docs.lua) and the contact
# sheet gallery.png (examples/gallery.lua on the gray sample), with the host
# program of the build BUILD. `make docs` writes them into docs/; the docs test
# writes them elsewhere and compares.
# Usage: make-docs.sh BUILD SOURCE OUT
set -eu
build=$1 source=$2 out=$3
engine=$build/bin/engine
[ -x "$engine" ] || { echo "make-docs.sh: $engine not found; build first (make build)" >&2; exit 2; }
mkdir -p "$out"
rm -f "$out"/kernels/*.png
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$engine" "$source/docs/make-docs.lua" "$source" "$out" >"$log"
"$engine" "$source/examples/gallery.lua" "$source/examples/data/sample-gray.png" "$out/gallery.png" \
  >>"$log" 2>/dev/null
grep -v '^registered - Filter plug-in$' "$log" || true
