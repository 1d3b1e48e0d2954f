#!/bin/sh
# SPDX-License-Identifier: MIT
# Thread scaling of the engine alone, on 8 allowed CPUs (taskset), from the
# normal build: bench/threads/run.sh [build-dir] [scaling|experiments] [reps].
# Not part of the tests. Links the engine's objects, whose thread and tile
# switches the plug-in library does not export.
set -eu
build=${1:-build}
mode=${2:-scaling}
reps=${3:-5}
here=$(dirname "$0")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cmake --build "$build" --target image_filter_obj >/dev/null
c++ -O2 -std=c++17 -I"$here/../../image_filter" "$here/ThreadsBench.cpp" \
  "$build"/image_filter/CMakeFiles/image_filter_obj.dir/*.o $(pkg-config --libs libhwy) \
  -lpthread -o "$out/threads_bench"
echo "load: $(uptime)"
taskset -c "${BENCH_THREAD_CPUS:-0-7}" "$out/threads_bench" "$mode" "$reps"
