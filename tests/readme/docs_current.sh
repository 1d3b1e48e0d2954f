#!/bin/sh
# The generated documentation is current: generates the kernel page, its
# pictures and the contact sheet afresh into WORK and compares them with what
# docs/ holds. Any difference (a changed kernel, sample, generator or encoder)
# fails, naming the files: run `make docs` and commit the result.
# Usage: docs_current.sh BUILD SOURCE WORK
set -eu
build=$1 source=$2 work=$3
rm -rf "$work"
sh "$source/docs/make-docs.sh" "$build" "$source" "$work" >/dev/null
stale=0
for f in kernels.md gallery.png $(cd "$work" && ls kernels/*.png); do
  if ! cmp -s "$work/$f" "$source/docs/$f"; then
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
