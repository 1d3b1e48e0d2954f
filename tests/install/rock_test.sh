#!/bin/sh
# Builds the rock from a copy of the source tree (luarocks builds in the source
# folder) into a temporary tree with `luarocks make`, offline (no servers, no
# dependency resolution), then requires filter_plugin from that tree in lua5.1
# and luajit and filters an image with it (the bitmap module from the build).
# Usage: rock_test.sh SOURCE WORK BUILD_LUA_DIR
set -eu
source=$1 work=$2 build_lua=$3

rm -rf "$work"
mkdir -p "$work/src"
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$source" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf -)
else
  tar -C "$source" --exclude='./build*' --exclude=./out -cf - .
fi | tar -C "$work/src" -xf -
home=$work/home
mkdir -p "$home"
# An empty configuration: no rock servers, so nothing can be fetched.
printf 'rocks_servers = {}\n' >"$work/config.lua"
(cd "$work/src" && env HOME="$home" LUAROCKS_CONFIG="$work/config.lua" \
  CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}" \
  luarocks --lua-version 5.1 --tree "$work/tree" make --deps-mode none filter_plugin-1.0.0-1.rockspec) \
  >"$work/luarocks.log" 2>&1 || { cat "$work/luarocks.log"; exit 1; }

module=$work/tree/lib/lua/5.1/filter_plugin.so
[ -f "$module" ] || { echo "the rock did not install $module"; find "$work/tree"; exit 1; }
script='
  local plugin = require "filter_plugin"
  assert(plugin.Filter == Filter and plugin.version == "'"$(sed -n 's/^version = "\(.*\)-.*"/\1/p' "$work/src/filter_plugin-1.0.0-1.rockspec")"'")
  require "bitmap"
  local statuses = {}
  function CallBack(s) statuses[#statuses + 1] = s return function() end end
  local image = Bitmap.new(5, 4, Bitmap.GRAY8)
  for y = 0, 3 do for x = 0, 4 do image:set(x, y, 200) end end
  local result = assert(Filter(image, 0))
  assert(statuses[#statuses] == "Filter:OK" and result:get(2, 2) == 200)
  print("rock: OK")'
# Only the bitmap module from the build, so filter_plugin can come from the tree alone.
mkdir -p "$work/host"
cp "$build_lua/bitmap.so" "$work/host/"
for lua in lua5.1 luajit; do
  echo "== $lua"
  out=$(cd "$work" && env -u LD_LIBRARY_PATH LUA_CPATH="$work/tree/lib/lua/5.1/?.so;$work/host/?.so" \
    $lua -e "$script")
  echo "$out"
  case "$out" in *"rock: OK"*) ;; *) exit 1 ;; esac
done
