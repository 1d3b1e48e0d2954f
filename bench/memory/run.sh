#!/bin/sh
# SPDX-License-Identifier: MIT
# Peak memory for a million dropped 36 x 36 RGB bitmaps, with no Lua data held
# and with 64 MB held, for each host program given (the engine of one build per
# argument), interleaved, REPS times each. Usage: bench/memory/run.sh ENGINE...
set -eu
here=$(cd "$(dirname "$0")" && pwd)
reps=${REPS:-3}
for live in 0 64; do
  for rep in $(seq "$reps"); do
    for engine in "$@"; do
      printf '%s rep %s: ' "$engine" "$rep"
      /usr/bin/time -f "%e s" "$engine" "$here/small_bitmaps.lua" 1000000 "$live" 2>&1 | grep -E "^count|s$" | tr "\n" " "; echo
    done
  done
done
