#!/bin/sh
# SPDX-License-Identifier: MIT
# The Lua rock as the README installs it: `luarocks make --local` of a copy of
# the source tree (luarocks builds in the source folder) into an empty home,
# offline (no servers, no dependency resolution); then, with only the README's
# path line, loads, filters and saves an image in lua5.1 and in luajit, runs the
# installed gallery example and the command filter-image, and checks that
# `luarocks show` lists the three
# modules and no library among them.
# Usage: rock_test.sh SOURCE WORK
set -eu
source=$1 work=$2

rockspec=$(cd "$source" && ls filter_plugin-*.rockspec)
make_line="luarocks --lua-version 5.1 make --local $rockspec"
path_line='eval "$(luarocks --lua-version 5.1 path)"'
for line in "$make_line" "$path_line"; do
  grep -q -F -x "$line" "$source/README.md" || { echo "README.md does not give the line: $line"; exit 1; }
done

rm -rf "$work"
mkdir -p "$work/src" "$work/home" "$work/run"
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$source" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf -)
else
  tar -C "$source" --exclude='./build*' --exclude=./out -cf - .
fi | tar -C "$work/src" -xf -
# An empty configuration: no rock servers, so nothing can be fetched.
printf 'rocks_servers = {}\n' >"$work/config.lua"
# A user's shell: an empty home, no Lua paths of the test's own.
user() {
  env -u LD_LIBRARY_PATH -u LUA_PATH -u LUA_CPATH -u LUA_INIT HOME="$work/home" \
    LUAROCKS_CONFIG="$work/config.lua" sh -ec "$1"
}
(cd "$work/src" && CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}" \
  user "$make_line --deps-mode none") >"$work/luarocks.log" 2>&1 || { cat "$work/luarocks.log"; exit 1; }

sample=$work/src/examples/data/sample-gray.png
script='
  local fp = require "filter_plugin"
  local bitmap = require "filter_plugin.bitmap"
  local kernels = require "filter_plugin.kernels"
  assert(Filter == nil and Bitmap == nil, "the modules define no global")
  assert(#fp.kernels == 50 and kernels.count == 50)
  local image = assert(bitmap.load("'"$sample"'"))
  local blurred = assert(fp.filter(image, "blur1_3x3"))
  assert(blurred:save("blurred.png"))
  assert(bitmap.load("blurred.png"):bytes() == blurred:bytes(), "saved and loaded back")
  print("rock: OK " .. fp._VERSION)'
for lua in lua5.1 luajit; do
  echo "== $lua"
  out=$(cd "$work/run" && user "$path_line; $lua -e '$script'")
  echo "$out"
  case "$out" in "rock: OK "*) ;; *) exit 1 ;; esac
done

echo "== the installed examples"
examples=$(user "luarocks --lua-version 5.1 show --rock-dir filter_plugin")/share/filter_plugin/examples
for f in filter.lua gallery.lua data/sample.png data/sample-gray.png; do
  [ -f "$examples/$f" ] || { echo "the rock did not install examples/$f"; exit 1; }
done
(cd "$work/run" && user "$path_line; lua5.1 '$examples/gallery.lua' --help >/dev/null")
(cd "$work/run" && user "$path_line; lua5.1 '$examples/gallery.lua' '$examples/data/sample-gray.png' sheet.png")
[ -s "$work/run/sheet.png" ] || { echo "gallery.lua wrote no contact sheet"; exit 1; }

echo "== the rock's command"
# filter-image on the PATH that the README's path line sets, under lua5.1: its
# version, and a one-file run and a batch with nothing on standard output.
mkdir -p "$work/run/photos/sub" && cp "$sample" "$work/run/photos/sub/"
(cd "$work/run" && user "$path_line; [ \"\$(filter-image --version)\" = 'filter-image $(sed -n 's/^version = "\(.*\)-.*"/\1/p' "$source/$rockspec")' ]
  filter-image '$sample' one.png 5 >cmd.out 2>cmd.err; filter-image -q -o sharp 5 photos >>cmd.out
  [ ! -s cmd.out ] && grep -q '^Filter:OK\$' cmd.err && cmp one.png sharp/sub/sample-gray.png") ||
  { echo "the rock's filter-image did not run"; exit 1; }

echo "== luarocks show"
shown=$(user "luarocks --lua-version 5.1 show filter_plugin")
for module in filter_plugin filter_plugin.bitmap filter_plugin.kernels; do
  echo "$shown" | grep -q -E "^[[:space:]]+$module[[:space:]]" ||
    { echo "luarocks show does not list the module $module:"; echo "$shown"; exit 1; }
done
# The libraries the modules link are not modules.
if echo "$shown" | grep -E '^[[:space:]]+lib' >/dev/null; then
  echo "luarocks show lists libraries as modules:"; echo "$shown"; exit 1
fi
echo "rock: all OK"
