#!/bin/sh
# SPDX-License-Identifier: MIT
# Thread scaling of Filter from Lua (the engine program running bench/bench.lua)
# on the CPUs of BENCH_THREAD_CPUS (default 0-7): 1, 2, 4, 8 and the default
# threads, then the same one-thread work as one process per CPU, all at once.
# Usage: bench/threads/lua.sh BUILD [REPS]. Prints a Markdown table.
set -eu
build=$(cd "$1" && pwd)
reps=${2:-5}
root=$(cd "$(dirname "$0")/../.." && pwd)
cpus=${BENCH_THREAD_CPUS:-0-7}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cmake --build "$build" --target bench_lua >/dev/null
run() { LUA_CPATH="$build/bench/?.so;;" "$@" | grep -v '^registered' || true; }
echo "load: $(uptime)"
run taskset -c "$cpus" env -u FILTER_THREADS "$build/bin/engine" "$root/bench/bench.lua" scaling "$reps" >"$out/threads"
list=$(python3 -c "
import sys
cpus = []
for part in sys.argv[1].split(','):
    a, _, b = part.partition('-')
    cpus += range(int(a), int(b or a) + 1)
print(' '.join(map(str, cpus)))" "$cpus")
for c in $list; do
  run taskset -c "$c" env FILTER_THREADS=1 "$build/bin/engine" "$root/bench/bench.lua" single "$reps" >"$out/single.$c" &
done
wait
echo "load: $(uptime)"
echo
python3 "$root/bench/threads/scaling.py" "$out/threads" "$out"/single.*
