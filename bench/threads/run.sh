#!/bin/sh
# Threads against one thread on 8 allowed CPUs (taskset), from the normal
# build: bench/threads/run.sh [build-dir]. Not part of the tests. Links the
# engine's objects, whose thread setting the plug-in library does not export.
set -eu
build=${1:-build}
here=$(dirname "$0")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cmake --build "$build" --target image_filter_obj >/dev/null
c++ -O2 -std=c++17 -I"$here/../../image_filter" "$here/ThreadsBench.cpp" \
  "$build"/image_filter/CMakeFiles/image_filter_obj.dir/*.o $(pkg-config --libs libhwy) \
  -lpthread -o "$out/threads_bench"
taskset -c 0-7 "$out/threads_bench"
