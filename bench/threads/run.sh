#!/bin/sh
# Threads against one thread on 8 allowed CPUs (taskset), from the normal
# build: bench/threads/run.sh [build-dir]. Not part of the tests.
set -eu
build=${1:-build}
here=$(dirname "$0")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
c++ -O2 -std=c++17 -I"$here/../../image_filter" "$here/ThreadsBench.cpp" -L"$build/lib" \
  -lfilter_plugin -llua5.1 -lpthread -Wl,-rpath,"$(cd "$build/lib" && pwd)" -o "$out/threads_bench"
taskset -c 0-7 "$out/threads_bench"
