#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Images larger than memory, against vips on the same files: 20000 and 40000
# pixels square RGB PPMs through built-in 5 to a PPM, and RGB PNGs through
# built-in 5 to a PNG, each run its own process, measured whole by
# bench/measure.py (wall time with the output's fsync, peak resident memory,
# bytes dirtied, bytes the disk was sent) with this host's own step times; dd
# beside them for the disk's own speed, and the same filter on a 10000-pixel
# image in memory for the speed per pixel. vips (Debian's libvips-tools) is
# installed when missing. Prints a Markdown section.
# PNG → PNG also runs through the command line, its encode streamed from the
# result's rows and, with HOST_NO_STREAM=1, encoded at the save.
# The PNG cases also run on one thread, with an earlier build when given
# (its encoder before this one's), and the PNG encoder alone (bench_png)
# against libspng's on the same result.
# Usage: bench/large.sh [BUILD]
# Environment: LARGE_SIDES (default "20000 40000"), LARGE_PNG_SIDES (default
# "20000 40000"), LARGE_MID (default 10000), LARGE_REPS (runs of each row,
# the median shown; default 3), LARGE_BEFORE (the build folder of an earlier
# tree, for the PNG rows; default none).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=$build/bench
work=$out/large
sides=${LARGE_SIDES:-20000 40000}
pngsides=${LARGE_PNG_SIDES:-20000 40000}
mid=${LARGE_MID:-10000}
reps=${LARGE_REPS:-3}
engine=$build/bin/engine
measure=$root/bench/measure.py
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
before=${LARGE_BEFORE:+$(cd "$LARGE_BEFORE" && pwd)}
cmake --build "$build" --target bench_lua bench_png >/dev/null
if ! command -v vips >/dev/null; then
  echo "installing libvips-tools for the comparison" >&2
  apt-get install -y -q libvips-tools >&2
fi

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
# Bytes free in the work folder, and whether a case of side needs more.
free_bytes() { df --output=avail -B1 "$work" | tail -1; }
fits() {  # side copies: enough room for that many images of side x side RGB
  local need=$(($1 * $1 * 3 * $2))
  [ "$(free_bytes)" -gt "$need" ]
}
# ours and earlier run with the default threads, or $run_threads when set.
ours() {  # in out kernel how: measure.py's line for this host
  env -u FILTER_THREADS ${run_threads:+FILTER_THREADS=$run_threads} LUA_CPATH="$out/?.so;;" HOST_SPILL_DIR="$work" \
    "$measure" "$2" -- "$engine" "$root/bench/large.lua" "$1" "$2" "$3" "$4"
}
earlier() {  # in out kernel how: measure.py's line for the earlier build
  env -u FILTER_THREADS ${run_threads:+FILTER_THREADS=$run_threads} LUA_CPATH="$before/bench/?.so;;" HOST_SPILL_DIR="$work" \
    "$measure" "$2" -- "$before/bin/engine" "$root/bench/large.lua" "$1" "$2" "$3" "$4"
}
cli() {  # in out: measure.py's line for the command line (filter-image IN OUT 5)
  env -u FILTER_THREADS HOST_SPILL_DIR="$work" "$measure" "$2" -- "$build/bin/filter-image" -q "$1" "$2" 5
}
theirs() {  # in out: measure.py's line for vips conv
  "$measure" "$2" -- vips conv "$1" "$2" "$work/sharp2.mat" --precision integer
}
# The median by wall time of $reps lines of "${@:2}", each run with no file
# at the output $1 beforehand.
median() {
  local output=$1
  shift
  for _ in $(seq "$reps"); do
    rm -f "$output"
    "$@"
  done | sort -n | sed -n "$(((reps + 1) / 2))p"
}
row() {  # label side line
  local wall sync rss dirtied sent rest
  IFS=$'\t' read -r wall sync rss dirtied sent rest <<<"$3"
  local steps="-"
  if [ -n "$rest" ]; then
    IFS=$'\t' read -r _ _ _ load filter save _ <<<"$rest"
    steps="$load / $filter / $save"
  fi
  printf '| %s | %s² | %s | %s | %s | %d | %.2f | %.2f |\n' "$1" "$2" "$wall" "$sync" "$steps" \
    $((rss / 1024)) "$(echo "$dirtied / 10^9" | bc -l)" "$(echo "$sent / 10^9" | bc -l)"
}
dd_row() {  # file: the disk's own read and write of its bytes, direct
  local bytes t
  bytes=$(stat -c %s "$1")
  /usr/bin/time -o "$work/dd.time" -f %e dd if="$1" of=/dev/null bs=16M iflag=direct 2>/dev/null
  t=$(cat "$work/dd.time")
  printf '| dd read, direct | %s | %s s | %.0f MB/s |\n' "$(basename "$1")" "$t" \
    "$(echo "$bytes / $t / 10^6" | bc -l)"
  /usr/bin/time -o "$work/dd.time" -f %e dd if="$1" of="$work/dd.out" bs=16M oflag=direct conv=fsync 2>/dev/null
  t=$(cat "$work/dd.time")
  printf '| dd write, direct + fsync | %s | %s s | %.0f MB/s |\n' "$(basename "$1")" "$t" \
    "$(echo "$bytes / $t / 10^6" | bc -l)"
  rm -f "$work/dd.out"
}

printf '3 3 2 0\n-1 -2 -1\n-2 14 -2\n-1 -2 -1\n' >"$work/sharp2.mat"  # built-in 5
echo "making a PPM of $mid pixels a side in $work" >&2
make_ppm "$work/mid.ppm" "$mid"
{
  printf '\n## Images larger than memory\n\n'
  printf 'bench/large.sh: each row one process (the median of %s by wall time), measured\n' "$reps"
  printf 'by bench/measure.py: wall seconds including an fsync of the output, that\n'
  printf 'fsync alone, this host'"'"'s load / filter / save seconds, peak resident memory,\n'
  printf 'GB dirtied (the process'"'"'s write_bytes) and GB the disk was sent while it ran\n'
  printf '(the whole machine'"'"'s). Inputs are read warm (each was just written). This\n'
  printf 'host: built-in 5, default threads; "made" makes the result as the output file\n'
  printf '(bitmap:output, as the command line does), "encoded" saves it by encoding.\n'
  printf 'vips: `vips conv IN OUT sharp2.mat --precision integer`, the same weights.\n'
  printf '%s, %s, %s processors for this process, load average %s.\n\n' \
    "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(lscpu | sed -n 's/^Model name: *//p' | head -1)" \
    "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf '| run | image | wall s | fsync s | load / filter / save s | peak MB | GB dirtied | GB sent |\n'
  printf '|---|---|---|---|---|---|---|---|\n'
  line=$(HOST_SPILL=never median "$work/out.ppm" ours "$work/mid.ppm" "$work/out.ppm" 5 encoded)
  row "PPM in memory, this host" "$mid" "$line"
  mid_filter=$(cut -f10 <<<"$line")
  for side in $sides; do
    if ! fits "$side" 3; then
      printf '| PPM, skipped: %s free in %s, 3 images of %s² needed | | | | | | | |\n' \
        "$(df -h --output=avail "$work" | tail -1 | tr -d ' ')" "$work" "$side"
      continue
    fi
    echo "making a PPM of $side pixels a side" >&2
    make_ppm "$work/in.ppm" "$side"
    line=$(median "$work/out.ppm" ours "$work/in.ppm" "$work/out.ppm" 5 made)
    row "PPM → PPM, this host, made" "$side" "$line"
    made_wall=$(cut -f1 <<<"$line")
    made_filter=$(cut -f10 <<<"$line")
    row "PPM → PPM, this host, encoded" "$side" "$(median "$work/out.ppm" ours "$work/in.ppm" "$work/out.ppm" 5 encoded)"
    row "PPM → PPM, this host, made, no pre-fault" "$side" \
      "$(HOST_NO_PREFAULT=1 median "$work/out.ppm" ours "$work/in.ppm" "$work/out.ppm" 5 made)"
    row "PPM → PPM, vips" "$side" "$(median "$work/out.ppm" theirs "$work/in.ppm" "$work/out.ppm")"
    rm -f "$work/out.ppm"
    printf '| filter speed against %s² in memory | %s² | %.0f %% | | | | | |\n' "$mid" "$side" \
      "$(echo "100 * ($side * $side / $made_filter) / ($mid * $mid / $mid_filter)" | bc -l)"
    dd_row "$work/in.ppm" >"$work/dd.md"
    read_s=$(sed -n 1p "$work/dd.md" | cut -d'|' -f4 | tr -d ' s')
    write_s=$(sed -n 2p "$work/dd.md" | cut -d'|' -f4 | tr -d ' s')
    printf '| made against dd read + write | %s² | %.2f × | | | | | |\n' "$side" \
      "$(echo "$made_wall / ($read_s + $write_s)" | bc -l)"
    cat "$work/dd.md" | sed 's/$/ | | | | |/'
    if [[ " $pngsides " == *" $side "* ]] && fits "$side" 4; then
      echo "making a PNG of $side pixels a side" >&2
      HOST_SPILL_DIR="$work" LUA_CPATH="$out/?.so;;" "$engine" "$root/bench/large.lua" \
        "$work/in.ppm" "$work/in.png" 0 encoded >/dev/null
      rm -f "$work/in.ppm"
      # Encoded at the save (large.lua without output); the command line streams.
      row "PNG → PNG, this host" "$side" "$(median "$work/out.png" ours "$work/in.png" "$work/out.png" 5 encoded)"
      row "PNG → PNG, this host, FILTER_THREADS=1" "$side" \
        "$(run_threads=1 median "$work/out.png" ours "$work/in.png" "$work/out.png" 5 encoded)"
      row "PNG → PNG, command line, streamed" "$side" "$(median "$work/out.png" cli "$work/in.png" "$work/out.png")"
      row "PNG → PNG, command line, encoded at the save" "$side" \
        "$(HOST_NO_STREAM=1 median "$work/out.png" cli "$work/in.png" "$work/out.png")"
      if [ -n "$before" ]; then
        row "PNG → PNG, earlier build" "$side" \
          "$(median "$work/before.png" earlier "$work/in.png" "$work/before.png" 5 encoded)"
        new_bytes=$(stat -c %s "$work/out.png")
        old_bytes=$(stat -c %s "$work/before.png")
        printf '| PNG output, bytes against the earlier build'"'"'s | %s² | %s / %s = %.4f | | | | | |\n' \
          "$side" "$new_bytes" "$old_bytes" "$(echo "$new_bytes / $old_bytes" | bc -l)"
        rm -f "$work/before.png"
      fi
      # The encoder alone on this host's result, into memory: libspng's on one
      # thread (the host's before this one), then this host's with its default
      # threads.
      HOST_SPILL_DIR="$work" "$out/bench_png" "$work/out.png" 1 spng 0 | tail -2 |
        while IFS=$'\t' read -r encoder seconds rate bytes ratio; do
          printf '| PNG encoder alone, %s | %s² | %s | | | | | |\n' \
            "$([ "$encoder" = spng ] && echo "libspng, one thread" || echo "this host, $(nproc) threads")" \
            "$side" "$seconds s, $rate MB/s, $bytes bytes ($ratio of libspng's)"
        done
      row "PNG → PNG, vips" "$side" "$(median "$work/out.png" theirs "$work/in.png" "$work/out.png")"
      rm -f "$work/out.png" "$work/in.png"
    fi
    rm -f "$work/in.ppm"
  done
} | tee "$out/large.md"
