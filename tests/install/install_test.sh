#!/bin/sh
# Installs the build into a temporary prefix, moves the prefix elsewhere (the
# installed files must not depend on where they were put), then: checks the
# layout and that no installed file points back into the build; builds the
# consumer with find_package and again with pkg-config and runs both; runs the
# installed engine and, when there, the stock lua5.1 on each Lua module and on
# installed.lua.
# Usage: install_test.sh BUILD SOURCE WORK CXX
set -eu
build=$1 source=$2 work=$3 cxx=$4
here=$source/tests/install

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/stage" >"$work/install.log"
mv "$work/stage" "$work/prefix"
prefix=$work/prefix

for f in lib/libfilter_plugin.so lib/librnlog.so lib/libbitmapbuffer.so \
         lib/lua/5.1/bitmap.so lib/lua/5.1/kernels.so bin/engine bin/filter-cancel \
         include/filter_plugin/ImageFilter.h include/filter_plugin/FilterPlugin.h \
         include/zel/LBitmap.h include/zel/OutputStuff.h include/zel/CancelSet.h \
         include/host/BitmapBuffer.h include/host/LuaLock.h include/host/rnlog.h \
         lib/cmake/FilterPlugin/FilterPluginConfig.cmake \
         lib/cmake/FilterPlugin/FilterPluginConfigVersion.cmake lib/pkgconfig/filter_plugin.pc; do
  [ -f "$prefix/$f" ] || { echo "missing from the install: $f"; exit 1; }
done
for f in "$prefix"/lib/*.so "$prefix"/lib/lua/5.1/*.so "$prefix"/bin/*; do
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
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
libdir=$(pkg-config --variable=libdir filter_plugin)
# shellcheck disable=SC2046
"$cxx" -std=c++17 -o "$work/consumer-pc" "$here/consumer/consumer.cpp" \
  $(pkg-config --cflags --libs filter_plugin) -Wl,-rpath,"$libdir"
"$work/consumer-pc"

echo "== installed engine"
(cd "$work" && env -u LUA_CPATH -u LD_LIBRARY_PATH "$prefix/bin/engine" "$here/installed.lua")
"$prefix/bin/filter-cancel" --help >/dev/null
if command -v lua5.1 >/dev/null 2>&1; then
  echo "== stock lua5.1"
  # Each module on its own first, so that its own run path must find what it needs.
  for m in bitmap kernels; do
    LUA_CPATH="$prefix/lib/lua/5.1/?.so" lua5.1 -e "require '$m'"
  done
  (cd "$work" && LUA_CPATH="$prefix/lib/lua/5.1/?.so" FILTER_PLUGIN="$prefix/lib/libfilter_plugin.so" \
    lua5.1 "$here/installed.lua")
fi
