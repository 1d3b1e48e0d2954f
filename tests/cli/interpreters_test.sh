#!/bin/sh
# SPDX-License-Identifier: MIT
# filter-image under stock lua5.1 and LuaJIT, with only the build's Lua modules
# on LUA_PATH and LUA_CPATH: the kernel list, a one-file run with a built-in and
# with a kernel of one's own, and a batch give the bytes and texts of the host
# program (there through the module's fp.filter, here through the global Filter).
# Usage: interpreters_test.sh ENGINE SOURCE WORK MODULES
. "$(dirname "$0")/preamble.sh"
modules=$1
main=$modules/filter-image.lua
make_images in 8 40 30
sharpen=3,1,0,-1,0,-1,5,-1,0,-1,0

"$command" --list >host.list 2>/dev/null || fail "host --list"
"$command" in/a/img002.png host-5.png 5 >/dev/null 2>&1 || fail "host built-in"
"$command" in/b/img001.bmp host-own.bmp "$sharpen" >/dev/null 2>&1 || fail "host own kernel"
"$command" -q -j 2 -o host-batch 5 in >/dev/null 2>&1 || fail "host batch"

ran=0
for lua in lua5.1 luajit; do
  command -v $lua >/dev/null 2>&1 || continue
  ran=$((ran + 1))
  export LUA_CPATH="$modules/?.so;;" LUA_PATH="$modules/?.lua;;"
  $lua "$main" --list >$lua.list 2>/dev/null || fail "$lua --list: $(cat $lua.list)"
  cmp -s host.list $lua.list || fail "$lua --list differs from the host's"
  $lua "$main" in/a/img002.png $lua-5.png 5 >$lua.out 2>&1 || fail "$lua built-in: $(cat $lua.out)"
  cmp -s host-5.png $lua-5.png || fail "$lua: built-in 5 differs from the host's"
  $lua "$main" in/b/img001.bmp $lua-own.bmp "$sharpen" >$lua.out 2>&1 || fail "$lua own kernel: $(cat $lua.out)"
  cmp -s host-own.bmp $lua-own.bmp || fail "$lua: a kernel of one's own differs from the host's"
  $lua "$main" -q -j 2 -o $lua-batch 5 in >$lua.out 2>&1 || fail "$lua batch: $(cat $lua.out)"
  for f in host-batch/*/*; do cmp -s "$f" "$lua-batch/${f#host-batch/}" || fail "$lua batch: $f differs"; done
  $lua "$main" in/a/img002.png x.png 50 >$lua.out 2>&1
  [ $? -eq 2 ] && grep -q "kernel 50 does not exist: built-ins are 0 to 49" $lua.out || fail "$lua: kernel 50: $(cat $lua.out)"
  unset LUA_CPATH LUA_PATH
done
[ $ran -gt 0 ] || fail "neither lua5.1 nor luajit is installed"

# Stock Lua takes the module's fp.filter: --bias reaches it (a bias of 7 changes
# the bytes of the unbiased run), and the host program's --bias gives the same
# bytes; --progress draws a bar from the module's progress.
if command -v lua5.1 >/dev/null 2>&1; then
  export LUA_CPATH="$modules/?.so;;" LUA_PATH="$modules/?.lua;;"
  lua5.1 "$main" --bias 7 in/b/img001.bmp bias.bmp "$sharpen" >bias.out 2>&1 || fail "--bias: $(cat bias.out)"
  [ -s bias.bmp ] && ! cmp -s host-own.bmp bias.bmp || fail "--bias 7 left the image as it was"
  # The host program has the module too: its --bias gives the same bytes.
  unset LUA_CPATH LUA_PATH
  "$command" --bias 7 in/b/img001.bmp host-bias.bmp "$sharpen" >host-bias.out 2>&1 ||
    fail "host --bias: $(cat host-bias.out)"
  cmp -s bias.bmp host-bias.bmp || fail "host --bias 7 differs from lua5.1's"
  export LUA_CPATH="$modules/?.so;;" LUA_PATH="$modules/?.lua;;"
  # FILTER_THREADS that is not a count is named, and the default taken.
  FILTER_THREADS=abc lua5.1 -e 'local fp = require "filter_plugin" local b = require "filter_plugin.bitmap"
    assert(fp.filter(b.new(8, 8, b.GRAY8), 0))' 2>threads.err || fail "FILTER_THREADS=abc: $(cat threads.err)"
  grep -q '^Bad FILTER_THREADS, using [0-9]*: "abc"$' threads.err || fail "FILTER_THREADS=abc said: $(cat threads.err)"
  lua5.1 "$main" --progress in/b/img001.bmp bar.bmp 5 >bar.out 2>bar.err || fail "--progress: $(cat bar.err)"
  grep -q -F '] 100%' bar.err || fail "--progress drew no bar through the module: $(cat bar.err)"
  unset LUA_CPATH LUA_PATH
fi
exit $status
