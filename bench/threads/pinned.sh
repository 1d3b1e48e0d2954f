# SPDX-License-Identifier: MIT
# The start the Lua thread benchmarks share, sourced under set -eu with
# `. pinned.sh "$@"` once cpus_default is set: the arguments BUILD [REPS], the
# CPUs of BENCH_THREAD_CPUS (default cpus_default), a folder for the runs'
# output removed on exit, bench_lua built, and two steps:
#   threads MODE   bench/bench.lua MODE pinned to all the CPUs, into $out/threads;
#   per_cpu MODE   bench/bench.lua MODE on one thread, one process per CPU, all
#                  at once, into $out/single.CPU.
build=$(cd "$1" && pwd)
reps=${2:-5}
root=$(cd "$(dirname "$0")/../.." && pwd)
cpus=${BENCH_THREAD_CPUS:-$cpus_default}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cmake --build "$build" --target bench_lua >/dev/null
run() { LUA_CPATH="$build/bench/?.so;;" "$@" | grep -v '^registered' || true; }
threads() {
  run taskset -c "$cpus" env -u FILTER_THREADS "$build/bin/engine" "$root/bench/bench.lua" "$1" "$reps" >"$out/threads"
}
per_cpu() {
  list=$(python3 -c "
import sys
cpus = []
for part in sys.argv[1].split(','):
    a, _, b = part.partition('-')
    cpus += range(int(a), int(b or a) + 1)
print(' '.join(map(str, cpus)))" "$cpus")
  for c in $list; do
    run taskset -c "$c" env FILTER_THREADS=1 "$build/bin/engine" "$root/bench/bench.lua" "$1" "$reps" >"$out/single.$c" &
  done
  wait
}
