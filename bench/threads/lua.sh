#!/bin/sh
# SPDX-License-Identifier: MIT
# Thread scaling of Filter from Lua (the engine program running bench/bench.lua)
# on the CPUs of BENCH_THREAD_CPUS (default 0-7): 1, 2, 4, 8 and the default
# threads, then the same one-thread work as one process per CPU, all at once.
# Usage: bench/threads/lua.sh BUILD [REPS]. Prints a Markdown table.
set -eu
cpus_default=0-7
. "$(dirname "$0")/pinned.sh"
echo "load: $(uptime)"
threads scaling
per_cpu single
echo "load: $(uptime)"
echo
python3 "$root/bench/threads/scaling.py" "$out/threads" "$out"/single.*
