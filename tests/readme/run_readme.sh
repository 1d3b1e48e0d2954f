#!/bin/sh
# Installs the build into WORK/prefix (C++ examples build against the install,
# as a user's code would), then runs the README's code blocks in WORK/run.
# Usage: run_readme.sh BUILD SOURCE WORK
set -eu
build=$1 source=$2 work=$3
rm -rf "$work"
mkdir -p "$work/run"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
lua5.1 "$source/tests/readme/run_readme.lua" "$source/README.md" "$build" "$source" "$work/run" "$work/prefix"
