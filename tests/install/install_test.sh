#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix, moves the prefix elsewhere (the
# installed files must not depend on where they were put), then: checks the
# layout, the library's SONAME and that no installed file points back into the
# build; builds the consumer with find_package and again with pkg-config and
# runs both; runs the installed host program, the command filter-image and the stock lua5.1 and luajit
# with `require "filter_plugin"` and `package.loadlib`. Last, installs the
# plug-in component alone and checks that nothing of the host comes with it.
# Usage: install_test.sh BUILD SOURCE WORK CXX
set -eu
build=$1 source=$2 work=$3 cxx=$4
here=$source/tests/install

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/stage" >"$work/install.log"
mv "$work/stage" "$work/prefix"
prefix=$work/prefix

plugin_files="lib/libfilter_plugin.so lib/libfilter_plugin.so.1 lib/lua/5.1/filter_plugin.so
  include/filter_plugin/ImageFilter.h include/filter_plugin/FilterPaths.h include/filter_plugin/FilterPlugin.h
  include/filter_plugin/LBitmap.h include/filter_plugin/OutputStuff.h include/filter_plugin/CancelSet.h
  include/filter_plugin/zel/Export.h include/filter_plugin/zel/Strings.h
  include/filter_plugin/zel/ErrorReport.h include/filter_plugin/zel/Callback.h
  include/filter_plugin/zel/CancelProbe.h include/filter_plugin/zel/Progress.h
  include/filter_plugin/zel/LBitmapRecord.h include/filter_plugin/zel/LBitmapRecords.h
  include/filter_plugin/zel/LBitmapAccount.h include/filter_plugin/zel/LBitmapArgs.h
  include/filter_plugin/zel/LBitmapStack.h
  lib/cmake/FilterPlugin/FilterPluginConfig.cmake lib/cmake/FilterPlugin/FilterPluginTargets.cmake
  lib/cmake/FilterPlugin/FilterPluginConfigVersion.cmake lib/pkgconfig/filter_plugin.pc"
host_files="lib/libfilter_host_rnlog.so.1 lib/libfilter_host_bitmapbuffer.so.1
  lib/filter_host/lua/bitmap.so lib/filter_host/lua/kernels.so
  bin/filter-host-engine bin/filter-cancel bin/filter-image share/filter_plugin/filter-image.lua
  share/lua/5.1/filter_plugin/cli.lua share/bash-completion/completions/filter-image
  include/filter_host/BitmapBuffer.h include/filter_host/BitmapRecords.h include/filter_host/LuaLock.h include/filter_host/rnlog.h
  share/man/man1/filter-host-engine.1 share/man/man1/filter-cancel.1 share/man/man1/filter-image.1
  lib/cmake/FilterPlugin/FilterPluginHostTargets.cmake lib/pkgconfig/filter_host.pc"
for f in $plugin_files $host_files; do
  [ -f "$prefix/$f" ] || { echo "missing from the install: $f"; exit 1; }
done
# Generic names would collide with a real host's files.
for f in bin/engine lib/librnlog.so lib/libbitmapbuffer.so lib/lua/5.1/bitmap.so lib/lua/5.1/kernels.so; do
  [ ! -e "$prefix/$f" ] || { echo "installed under a generic name: $f"; exit 1; }
done
soname=$(readelf -d "$prefix/lib/libfilter_plugin.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libfilter_plugin.so.1 ] || { echo "SONAME is '$soname', not libfilter_plugin.so.1"; exit 1; }
for f in "$prefix"/lib/*.so.1 "$prefix"/lib/lua/5.1/*.so "$prefix"/lib/filter_host/lua/*.so "$prefix"/bin/*; do
  if readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -q -F "$build"; then
    echo "$f still points into the build:"; readelf -d "$f" | grep -E 'R(UN)?PATH'; exit 1
  fi
done

echo "== find_package"
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  >"$work/consumer.log"
cmake --build "$work/consumer" >>"$work/consumer.log"
"$work/consumer/consumer"

echo "== pkg-config"
# Lua is private to the plug-in, which takes the Lua API from the process it is
# loaded into: a program (not a Lua module) names lua5.1 itself, and log4cplus
# too when it uses the reporting headers. Both find the libraries through their
# run path, never through LD_LIBRARY_PATH.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
libdir=$(pkg-config --variable=libdir filter_plugin)
[ "$(cd "$(pkg-config --variable=luamoduledir filter_plugin)" && pwd -P)" = "$(cd "$prefix/lib/lua/5.1" && pwd -P)" ] ||
  { echo "pkg-config luamoduledir is wrong"; exit 1; }
for private in lua5.1 log4cplus; do
  pkg-config --print-requires-private filter_plugin | grep -q "^$private" ||
    { echo "filter_plugin.pc: $private is not in Requires.private"; exit 1; }
  ! pkg-config --print-requires filter_plugin | grep -q "^$private" ||
    { echo "filter_plugin.pc: $private is in Requires"; exit 1; }
done
# The headers the package file lists are the headers installed.
for folder in "headers ." "headerparts zel"; do
  set -- $folder
  listed=$(pkg-config --variable="$1" filter_plugin | tr ' ' '\n' | LC_ALL=C sort)
  installed=$(cd "$prefix/include/filter_plugin/$2" && ls ./*.h | sed 's|^\./||' | LC_ALL=C sort)
  [ "$listed" = "$installed" ] ||
    { echo "filter_plugin.pc lists in $2:" $listed; echo "installed:" $installed; exit 1; }
done
# shellcheck disable=SC2046
"$cxx" -std=c++17 -DCONSUMER_ENGINE_ONLY -o "$work/consumer-pc-engine" "$here/consumer/consumer.cpp" \
  $(pkg-config --cflags --libs filter_plugin lua5.1) -Wl,-rpath,"$libdir"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -o "$work/consumer-pc" "$here/consumer/consumer.cpp" \
  $(pkg-config --cflags --libs filter_plugin lua5.1 log4cplus) -Wl,-rpath,"$libdir"
env -u LD_LIBRARY_PATH "$work/consumer-pc-engine"
env -u LD_LIBRARY_PATH "$work/consumer-pc"
unset PKG_CONFIG_PATH

echo "== installed host program"
(cd "$work" && env -u LUA_CPATH -u LD_LIBRARY_PATH "$prefix/bin/filter-host-engine" "$here/installed.lua")
"$prefix/bin/filter-host-engine" --version | grep -q '^filter-host-engine [0-9]' ||
  { echo "filter-host-engine --version"; exit 1; }
"$prefix/bin/filter-cancel" --help >/dev/null

echo "== installed command"
# From the moved prefix, and through a link on PATH: a one-file run and a batch,
# with nothing on standard output.
mkdir -p "$work/command/bin" "$work/command/photos/sub"
ln -s "$prefix/bin/filter-image" "$work/command/bin/filter-image"
cp "$source/examples/data/sample-gray.png" "$work/command/photos/sub/"
version=$("$prefix/bin/filter-host-engine" --version | sed 's/.* //')
(cd "$work/command" && env -u LUA_CPATH -u LUA_PATH -u LD_LIBRARY_PATH PATH="$work/command/bin:/usr/bin:/bin" \
  VERSION="$version" sh -ec '
  [ "$(filter-image --version)" = "filter-image $VERSION" ]
  filter-image photos/sub/sample-gray.png one.png 5 >out.txt 2>err.txt
  filter-image -q -o sharp 5 photos >>out.txt
  [ ! -s out.txt ] && grep -q "^Filter:OK$" err.txt && cmp one.png sharp/sub/sample-gray.png') ||
  { echo "the installed filter-image did not run"; exit 1; }

cpath="$prefix/lib/lua/5.1/?.so;$prefix/lib/filter_host/lua/?.so"
for lua in lua5.1 luajit; do
  command -v $lua >/dev/null 2>&1 || { echo "$lua is not installed"; exit 1; }
  echo "== $lua"
  # Each module on its own first, so that its own run path must find what it needs.
  for m in filter_plugin bitmap kernels; do
    (cd "$work" && env -u LD_LIBRARY_PATH LUA_CPATH="$cpath" $lua -e "require '$m'" >/dev/null)
  done
  (cd "$work" && env -u LD_LIBRARY_PATH LUA_CPATH="$cpath" $lua "$here/installed.lua")
  (cd "$work" && env -u LD_LIBRARY_PATH LUA_CPATH="$cpath" FILTER_PLUGIN="$prefix/lib/libfilter_plugin.so.1" \
    $lua "$here/installed.lua")
done

echo "== the plug-in component alone"
cmake --install "$build" --prefix "$work/plugin-only" --component plugin >"$work/install-plugin.log"
for f in $plugin_files; do
  [ -e "$work/plugin-only/$f" ] || { echo "missing from the plug-in component: $f"; exit 1; }
done
extra=$(cd "$work/plugin-only" && find . -path ./bin -o -path ./share -o -name '*filter_host*' -o \
  -name 'bitmap*' -o -name 'kernels*')
[ -z "$extra" ] || { echo "the plug-in component installs parts of the host:"; echo "$extra"; exit 1; }
# Without the host's libraries, which the plug-in links, both package files refuse
# the prefix and name what is missing.
if cmake -S "$here/consumer" -B "$work/consumer-plugin-only" -DCMAKE_PREFIX_PATH="$work/plugin-only" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$work/consumer-plugin-only.log" 2>&1; then
  echo "find_package(FilterPlugin) took a prefix without the host's libraries"; exit 1
fi
grep -q "libfilter_host_bitmapbuffer and libfilter_host_rnlog" "$work/consumer-plugin-only.log" ||
  { echo "find_package(FilterPlugin) did not name what is missing:"; cat "$work/consumer-plugin-only.log"; exit 1; }
if PKG_CONFIG_PATH="$work/plugin-only/lib/pkgconfig" pkg-config --libs filter_plugin \
  >"$work/pkg-config-plugin-only.log" 2>&1; then
  echo "pkg-config took a prefix without the host's libraries"; exit 1
fi
grep -q "filter_host" "$work/pkg-config-plugin-only.log" ||
  { echo "pkg-config did not name what is missing:"; cat "$work/pkg-config-plugin-only.log"; exit 1; }
echo "install: OK"
