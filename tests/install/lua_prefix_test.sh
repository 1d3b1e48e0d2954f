#!/bin/sh
# SPDX-License-Identifier: MIT
# The Lua modules from an installed prefix, as the README sets them up: installs
# the build into WORK/prefix, then with only the README's LUA_CPATH line (and no
# LD_LIBRARY_PATH) loads, filters and saves an image in lua5.1 and luajit and
# runs the installed examples. Then installs the plug-in component alone: there
# `require "filter_plugin"` either works or refuses with a message that names
# what is missing and what to install.
# Usage: lua_prefix_test.sh BUILD SOURCE WORK
set -eu
build=$1 source=$2 work=$3

cpath_line='export LUA_CPATH="$PREFIX/lib/lua/5.1/?.so;;"'
grep -q -F -x "$cpath_line" "$source/README.md" ||
  { echo "README.md does not give the line: $cpath_line"; exit 1; }

rm -rf "$work"
mkdir -p "$work/run"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
cmake --install "$build" --prefix "$work/plugin-only" --component plugin >"$work/install-plugin.log"
# A user's shell: no Lua paths or library paths of the test's own.
user() {
  env -u LD_LIBRARY_PATH -u LUA_PATH -u LUA_CPATH -u LUA_INIT PREFIX="$1" sh -ec "$cpath_line; $2"
}

sample=$source/examples/data/sample.png
script='
  local fp = require "filter_plugin"
  local bitmap = require "filter_plugin.bitmap"
  assert(Filter == nil and Bitmap == nil, "the modules define no global")
  local image = assert(bitmap.load("'"$sample"'"))
  local edges = assert(fp.filter(image, "edge_sobel_row_3x3"))
  assert(edges:save("edges.png"))
  assert(bitmap.load("edges.png"):bytes() == edges:bytes(), "saved and loaded back")
  print("prefix: OK " .. fp._VERSION)'
for lua in lua5.1 luajit; do
  echo "== $lua"
  out=$(cd "$work/run" && user "$work/prefix" "$lua -e '$script'")
  echo "$out"
  case "$out" in "prefix: OK "*) ;; *) exit 1 ;; esac
done

echo "== the installed examples"
examples=$work/prefix/share/filter_plugin/examples
(cd "$work/run" && user "$work/prefix" "lua5.1 '$examples/gallery.lua' --help >/dev/null")
(cd "$work/run" && user "$work/prefix" "luajit '$examples/gallery.lua' '$examples/data/sample-gray.png' sheet.png")
[ -s "$work/run/sheet.png" ] || { echo "gallery.lua wrote no contact sheet"; exit 1; }
(cd "$work/run" && env -u LUA_CPATH -u LD_LIBRARY_PATH "$work/prefix/bin/filter-host-engine" \
  "$examples/gallery.lua" "$examples/data/sample-gray.png" sheet-host.png | grep -q '^wrote ')
cmp "$work/run/sheet.png" "$work/run/sheet-host.png" ||
  { echo "the host program and luajit made different contact sheets"; exit 1; }

echo "== the plug-in component alone"
for lua in lua5.1 luajit; do
  if out=$(cd "$work/run" && user "$work/plugin-only" \
      "$lua -e 'local fp = require \"filter_plugin\"; print(\"loaded\", #fp.kernels)'" 2>&1); then
    [ "$out" = "loaded	50" ] || { echo "$lua: $out"; exit 1; }
    echo "$lua: loads"
  else
    # The refusal names the library that is missing and what to install.
    echo "$out" | grep -q -E 'cannot load the plug-in library libfilter_plugin\.so\.1 \(lib[a-z_]+\.so[.0-9]*: cannot open shared object file.*\): it needs the host.s platform libraries; install the host component' ||
      { echo "$lua: an unclear refusal: $out"; exit 1; }
    echo "$lua: refused: $(echo "$out" | head -1)"
  fi
done
echo "lua prefix: OK"
