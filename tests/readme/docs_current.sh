#!/bin/sh
# SPDX-License-Identifier: MIT
# The generated documentation is current: generates the kernel page, its
# pictures and the contact sheet afresh into WORK and compares them with what
# docs/ holds, the page byte for byte and the pictures pixel for pixel (so a
# change in how the encoder compresses does not count). Any difference (a
# changed kernel, sample or generator) fails, naming the files: run `make docs`
# and commit the result.
# Usage: docs_current.sh BUILD SOURCE WORK
set -eu
build=$1 source=$2 work=$3
rm -rf "$work"
sh "$source/docs/make-docs.sh" "$build" "$source" "$work" >/dev/null
stale=0
same() {
  case "$1" in
    *.png) "$build/bin/engine" "$source/tests/readme/same_image.lua" "$work/$1" "$source/docs/$1" >/dev/null ;;
    *) cmp -s "$work/$1" "$source/docs/$1" ;;
  esac
}
for f in kernels.md gallery.png $(cd "$work" && ls kernels/*.png); do
  if ! same "$f"; then
    echo "docs/$f is not current"
    stale=1
  fi
done
# No picture beyond those the generator makes.
for f in $(cd "$source/docs" && ls kernels/*.png 2>/dev/null); do
  [ -f "$work/$f" ] || { echo "docs/$f is not made by the generator"; stale=1; }
done
[ $stale -eq 0 ] || { echo "run 'make docs' and commit docs/"; exit 1; }
echo "docs: current"
