#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmark, in one run pinned to one core: Filter called from a Lua
# script in the engine program (fast path and forced scalar), the copy floor,
# and the peers (OpenCV, libvips, Pillow) on the same images and kernels; then
# the growth of the cost with the image size and the peak memory for a
# 12000 x 8000 RGB image; the thread scaling beside one process per core.
# Prints Markdown tables, also kept in BUILD/bench.
# Usage: bench/run.sh [BUILD]   (BUILD: a configured and built tree, default build)
# Environment: BENCH_CPU (the core to run on, default the last one allowed),
# BENCH_REPS (repetitions per median, default 9).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=$build/bench
mkdir -p "$out"
reps=${BENCH_REPS:-9}
cpu=${BENCH_CPU:-$(taskset -pc $$ | sed 's/.*: //; s/.*[,-]//')}
pin=(taskset -c "$cpu")
engine=$build/bin/engine
[ -x "$engine" ] || { echo "no engine program in $build/bin: build first" >&2; exit 2; }

cmake --build "$build" --target bench_lua bench_engine  # $out/bench.so, $out/bench_engine

lua_bench() { LUA_CPATH="$out/?.so;;" "${pin[@]}" "$engine" "$root/bench/bench.lua" "$@" | { grep -v '^registered' || true; }; }

results=$out/results.txt
: > "$results"
echo "preparing images and kernels in $out" >&2
lua_bench prepare "$out"
echo "timing Filter and the copy floor" >&2
lua_bench time "$reps" | tee -a "$results" >&2
echo "timing Filter with the scalar path forced" >&2
FILTER_FORCE_SCALAR=1 lua_bench time 3 | tee -a "$results" >&2
echo "timing the peers" >&2
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OMP_NUM_THREADS=1 VIPS_CONCURRENCY=1 \
  "${pin[@]}" /usr/bin/python3 "$root/bench/peers.py" "$out" "$reps" | tee -a "$results" >&2
echo "timing the goals on one thread, ours and OpenCV in turns of a few pairs" >&2
split -l 8 "$out/goals.txt" "$out/goals-part."
for part in "$out"/goals-part.*; do
  FILTER_THREADS=1 lua_bench goals 5 "$part" | tee -a "$results" >&2
  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OMP_NUM_THREADS=1 \
    "${pin[@]}" /usr/bin/python3 "$root/bench/peers.py" "$out" 5 goals "$part" | tee -a "$results" >&2
done
rm -f "$out"/goals-part.*
echo "timing the default threads (FILTER_THREADS unset, up to 8 cores allowed)" >&2
tpin=(taskset -c "${BENCH_THREAD_CPUS:-0-7}")
LUA_CPATH="$out/?.so;;" "${tpin[@]}" env -u FILTER_THREADS "$engine" "$root/bench/bench.lua" threads 5 |
  { grep -v '^registered' || true; } | tee -a "$results" >&2
env -u VIPS_CONCURRENCY "${tpin[@]}" /usr/bin/python3 "$root/bench/peers.py" "$out" 5 threads | tee -a "$results" >&2
echo "timing growing images" >&2
lua_bench scale 5 | tee -a "$results" >&2
echo "measuring the peak memory" >&2
lua_bench memory 12000 8000 | tee -a "$results" >&2

model=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
machine="$(date -u '+%Y-%m-%d %H:%M UTC'), ${model:-unknown processor}, $(nproc) processors visible, pinned to core $cpu"
/usr/bin/python3 "$root/bench/report.py" "$results" "$machine" | tee "$out/RESULTS.md"

echo "timing the thread scaling (engine alone, then from Lua)" >&2
{
  printf '\n## Thread scaling\n\n'
  printf 'Default threads and 1, 2, 4, 8 against one thread, 50 bands, best of %s, on CPUs %s;\n' "$reps" "${BENCH_THREAD_CPUS:-0-7}"
  printf 'the last column is the same one-thread work run as one process per CPU, all at\n'
  printf 'once: the throughput the machine itself allows. Engine alone (CImageFilter::Apply\n'
  printf 'into a warm destination):\n\n'
  "$root/bench/threads/run.sh" "$build" scaling "$reps"
  printf '\nFrom Lua (Filter in the engine program, a new bitmap per call):\n\n'
  "$root/bench/threads/lua.sh" "$build" "$reps"
} | tee -a "$out/RESULTS.md"

echo "timing the slab schedule against the band loop" >&2
{
  printf '\n## Slabs and bands\n\n'
  printf 'fp.filter (whole-image slabs), Filter (50 bands) and the engine'"'"'s whole-image call\n'
  printf '(CImageFilter::FilterImage into a warm destination) side by side, medians of %s,\n' "$reps"
  printf 'each cell the speed-up against fp.filter on one thread:\n\n'
  "$root/bench/threads/slabs.sh" "$build" "$reps"
} | tee -a "$out/RESULTS.md"

echo "timing the engine alone per vector target" >&2
{
  printf '\n## Engine alone, per vector target\n\n'
  printf '`CImageFilter::Apply` over one band of 2000 x 1500 RGB into a preallocated\n'
  printf 'destination, one thread, each path forced with the test switch; medians of 5, ms.\n\n'
  FILTER_THREADS=1 "${pin[@]}" "$out/bench_engine" 5 rgb
} | tee -a "$out/RESULTS.md"

echo "measuring images larger than memory" >&2
"$root/bench/large.sh" "$build" | tee -a "$out/RESULTS.md"

echo "timing a batch against a loop of one process per file" >&2
"$root/bench/batch.sh" "$build" | tee -a "$out/RESULTS.md"
