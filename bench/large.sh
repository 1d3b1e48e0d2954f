#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Images larger than memory: a 40000 x 40000 RGB PPM through built-in 5 to a
# PPM (file-backed by size), the same filter on a 10000 x 10000 image in
# memory for the speed per pixel, and a 20000 x 20000 RGB PNG through
# built-in 0 to a PNG. Each run is its own host process; prints a Markdown
# section with the peak resident memory and the seconds of each step. Needs
# about 20 GB free in BUILD/bench/large (removed at the end).
# Usage: bench/large.sh [BUILD]
# Environment: LARGE_SIDE, LARGE_MID, LARGE_PNG (sides, default 40000, 10000,
# 20000; smaller ones make a quick trial run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=$build/bench
work=$out/large
side=${LARGE_SIDE:-40000}
mid=${LARGE_MID:-10000}
pngside=${LARGE_PNG:-20000}
engine=$build/bin/engine
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cmake --build "$build" --target bench_lua >/dev/null

# A PPM of side x side whose rows differ (each the last one shifted).
make_ppm() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import sys
path, side = sys.argv[1], int(sys.argv[2])
row = bytes((x * 7 + (x // 3) * 13) & 0xFF for x in range(side * 3))
with open(path, "wb", buffering=1 << 24) as f:
    f.write(b"P6\n%d %d\n255\n" % (side, side))
    for y in range(side):
        k = (y * 3) % len(row)
        f.write(row[k:] + row[:k])
PY
}
run() {  # VAR=value... -- in out kernel (FILTER_THREADS unset unless given)
  local envs=()
  while [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  env -u FILTER_THREADS "${envs[@]}" LUA_CPATH="$out/?.so;;" HOST_SPILL_DIR="$work" "$engine" "$root/bench/large.lua" "$@" |
    { grep -v '^registered' || true; }
}
row() {  # label threads result
  IFS=$'\t' read -r w h storage load filter save rss <<<"$3"
  local mpx
  mpx=$(awk -v w="$w" -v h="$h" -v t="$filter" 'BEGIN { printf "%.0f", w * h / t / 1e6 }')
  printf '| %s | %s | %s x %s | %s | %s | %s | %s | %s | %d |\n' "$1" "$2" "$w" "$h" "$storage" \
    "$load" "$filter" "$save" "$mpx" $((rss / 1024))
}

echo "making PPMs of ${side}, ${mid} and ${pngside} pixels a side in $work" >&2
make_ppm "$work/big.ppm" "$side"
make_ppm "$work/mid.ppm" "$mid"
make_ppm "$work/png.ppm" "$pngside"
run HOST_SPILL=always -- "$work/png.ppm" "$work/src.png" 0 >/dev/null  # the PNG input
rm -f "$work/png.ppm"

{
  printf '\n## Images larger than memory\n\n'
  printf 'Load, `Filter` and save in one host process per row (bench/large.sh); seconds of\n'
  printf 'each step, the filter'"'"'s speed in megapixels a second, and the peak resident\n'
  printf 'memory of the whole process (getrusage). Spill mode "auto" (the default) puts\n'
  printf 'the large images and their results in files by size; "never" keeps the\n'
  printf 'comparison image in memory.\n'
  printf 'The filter runs its default vector path (AVX-512 on this machine). %s.\n\n' \
    "$(date -u '+%Y-%m-%d %H:%M UTC'), $(lscpu | sed -n 's/^Model name: *//p' | head -1)"
  printf '| run | threads | image | storage | load s | filter s | save s | filter Mpx/s | peak MB |\n'
  printf '|---|---|---|---|---|---|---|---|---|\n'
  for threads in 1 default; do
    t=(FILTER_THREADS=1)
    [ "$threads" = default ] && t=()
    r=$(run HOST_SPILL=never "${t[@]}" -- "$work/mid.ppm" "$work/out.ppm" 5)
    row "PPM, built-in 5, in memory" "$threads" "$r"
    r=$(run HOST_SPILL=auto "${t[@]}" -- "$work/big.ppm" "$work/out.ppm" 5)
    row "PPM, built-in 5, large" "$threads" "$r"
    rm -f "$work/out.ppm"
  done
  r=$(run HOST_SPILL=auto -- "$work/src.png" "$work/out.png" 0)
  row "PNG, built-in 0, large" default "$r"
} | tee "$out/large.md"
