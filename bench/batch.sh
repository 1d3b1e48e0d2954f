#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The batch benchmark: 500 camera-roll images (640 x 480 RGB JPEG) filtered with
# built-in 5 (a sharpen) by filter-image as one batch (-j default: a worker per core,
# the plug-in loaded once per worker), against a shell loop of one process per
# file, and against the same one-process-per-file work spread over every core
# (GNU parallel, one thread each). Wall times are the best of REPS runs, taken
# in turns; then the peak memory of one worker over batches of growing length.
# Prints a Markdown table. Usage: bench/batch.sh [BUILD]   (default build)
# Environment: BENCH_REPS (default 3), BENCH_FILES (default 500).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
engine=$build/bin/engine
command=$build/bin/filter-image
reps=${BENCH_REPS:-3}
files=${BENCH_FILES:-500}
work=$build/bench/batch
[ -x "$engine" ] || { echo "no engine program in $build/bin: build first" >&2; exit 2; }
command -v parallel >/dev/null || { echo "needs GNU parallel (scripts/install-deps.sh test)" >&2; exit 2; }
rm -rf "$work"
mkdir -p "$work/photos"
cd "$work"

# Smooth gradients with some noise: what a camera's JPEGs compress like.
"$engine" -q - "$work/photos" "$files" >/dev/null <<'LUA'
local folder, count = ...
local w, h = 640, 480
local seed = 1
for i = 1, tonumber(count) do
  local rows = {}
  for y = 0, h - 1 do
    local row = {}
    for x = 0, w - 1 do
      seed = (seed * 1103515245 + 12345) % 2147483648
      local n = math.floor(seed / 65536) % 32
      row[#row + 1] = string.char((x + i) % 224 + n, (y + 2 * i) % 224 + n, (x + y) % 224 + n)
    end
    rows[#rows + 1] = table.concat(row)
  end
  assert(Bitmap.frombytes(w, h, Bitmap.RGB24, table.concat(rows), 3 * w):save(("%s/img%04d.jpg"):format(folder, i)))
end
LUA

cores=$(nproc)
cmake --build "$build" --target bench_lua >/dev/null
path=$(LUA_CPATH="$build/bench/?.so;;" "$engine" -q - 2>/dev/null <<<'io.write(require("bench").path)')

now() { date +%s.%N; }
batch() { rm -rf out && "$command" -q -o out 5 photos 2>/dev/null; }
loop() {
  rm -rf out && mkdir out
  for f in photos/*.jpg; do "$command" -q "$f" "out/${f##*/}" 5 >/dev/null 2>&1; done
}
spread() {
  rm -rf out && mkdir out
  ls photos/*.jpg | FILTER_THREADS=1 parallel --will-cite -j "$cores" \
    "'$command'" -q {} out/{/} 5 >/dev/null 2>&1
}
best_batch=999999 best_loop=999999 best_spread=999999
for _ in $(seq "$reps"); do
  for what in batch loop spread; do
    start=$(now)
    $what
    took=$(echo "$(now) - $start" | bc)
    [ "$(ls out | wc -l)" -eq "$files" ] || { echo "$what wrote $(ls out | wc -l) files" >&2; exit 1; }
    eval "best=\$best_$what"
    if [ "$(echo "$took < $best" | bc)" -eq 1 ]; then eval "best_$what=$took"; fi
  done
done
rate() { echo "scale=1; $files / $1" | bc; }
secs() { printf '%.2f' "$1"; }
echo "| Run ($files images of 640x480, built-in 5, $cores cores, engine path $path) | Wall s (best of $reps) | Images/s | Against the loop |"
echo "|---|---|---|---|"
echo "| shell loop, one process per file, one after another | $(secs "$best_loop") | $(rate "$best_loop") | 1.0x |"
echo "| batch, -j default ($cores workers, 1 thread each) | $(secs "$best_batch") | $(rate "$best_batch") | $(echo "scale=1; $best_loop / $best_batch" | bc)x |"
echo "| one process per file on every core (GNU parallel -j $cores, FILTER_THREADS=1) | $(secs "$best_spread") | $(rate "$best_spread") | $(echo "scale=1; $best_loop / $best_spread" | bc)x |"
echo
echo "| Files through one worker (-j 1) | Peak memory of the worker |"
echo "|---|---|"
for n in 10 100 $files; do
  rm -rf out
  ls photos/*.jpg >all
  head -n "$n" all >list
  peak=$("$command" -j 1 -o out 5 --from list 2>&1 | sed -n 's/.*peak memory of a worker \([0-9]*\) MB.*/\1/p')
  echo "| $n | $peak MB |"
done
