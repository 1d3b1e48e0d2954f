#!/bin/sh
# SPDX-License-Identifier: MIT
# The whole-image slab schedule against the band loop, on the CPUs of
# BENCH_THREAD_CPUS (default 7-14, eight cores): fp.filter, Filter and the
# engine's whole-image call on 1, 2, 4, 8 and the default threads, then the
# one-thread fp.filter work as one process per CPU, all at once (the limit),
# then the 20000 x 20000 gray in-memory case. Prints Markdown tables with the load.
# Usage: bench/threads/slabs.sh BUILD [REPS]
set -eu
cpus_default=7-14
. "$(dirname "$0")/pinned.sh"
echo "pinned: taskset -c $cpus; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
threads slabs
per_cpu slabsingle
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
python3 "$root/bench/threads/slabs.py" "$out/threads" "$out"/single.*
echo
if [ "${BENCH_HUGE:-1}" = 1 ]; then
  run taskset -c "$cpus" env -u FILTER_THREADS HOST_SPILL=never "$build/bin/engine" "$root/bench/bench.lua" huge 3 >"$out/huge"
  echo "20000 x 20000 gray in memory, built-in 5, default threads (median of 3; load $(cut -d' ' -f1-3 /proc/loadavg)):"
  echo
  awk '{ t[$3] = $4 } END {
    printf "| fp.filter ms | engine into a warm destination ms | destination (difference) ms | share of the call | zeroed bitmap.new ms |\n|---:|---:|---:|---:|---:|\n"
    d = t["fp.filter"] - t["engine"]
    printf "| %.1f | %.1f | %.1f | %.0f %% | %.1f |\n", t["fp.filter"], t["engine"], d, 100 * d / t["fp.filter"], t["bitmap.new"] }' "$out/huge"
fi
