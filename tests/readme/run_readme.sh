#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build into WORK/prefix (C++ examples build against the install,
# as a user's code would), then runs the code blocks of the README and of the
# Lua and C++ references and the building page in WORK/run.
# Usage: run_readme.sh BUILD SOURCE WORK
set -eu
build=$1 source=$2 work=$3
rm -rf "$work"
mkdir -p "$work/run"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
status=0
for page in README.md docs/lua.md docs/cpp.md docs/building.md; do
  [ -f "$source/$page" ] || continue
  lua5.1 "$source/tests/readme/run_readme.lua" "$source/$page" "$build" "$source" "$work/run" "$work/prefix" ||
    status=1
done
exit $status
