#!/bin/sh
# SPDX-License-Identifier: MIT
# Batches of examples/filter.lua: a few hundred small files as shards under GNU
# parallel, each output there exactly once and byte-identical to a one-file run;
# --shard auto from a scheduler's variables; --keep finishing an interrupted
# batch; a list on standard input; a failed file in the summary and the status;
# a folder named through a link, with a FIFO in it; the batch options' refusals.
# Usage: batch_test.sh ENGINE SOURCE WORK
set -u
engine=$1 source=$2 work=$3
script=$source/examples/filter.lua
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
status=0
fail() { echo "FAIL: $*"; status=1; }
count=240 shards=4

"$engine" -q "$source/tests/cli/make_images.lua" in $count >/dev/null || exit 1
find in -type f | sort >inputs.txt
[ "$(wc -l <inputs.txt)" -eq $count ] || fail "made $(wc -l <inputs.txt) images, not $count"

# One process per file: the reference.
mkdir single
while read -r f; do
  "$engine" -q "$script" "$f" "single/${f##*/}" 5 >/dev/null 2>single.err || fail "one-file run of $f: $(cat single.err)"
done <inputs.txt

# Shards under GNU parallel, each into a folder of its own.
parallel --will-cite -j $shards "'$engine'" -q "'$script'" -q -j 2 --shard {}/$shards -o shard{} 5 in \
  ::: $(seq 0 $((shards - 1))) >parallel.out 2>&1 || fail "parallel: $(cat parallel.out)"
ls shard*/ | grep -v -e '^shard' -e '^$' | sort >outputs.txt
[ "$(wc -l <outputs.txt)" -eq $count ] || fail "$(wc -l <outputs.txt) outputs, not $count"
dups=$(uniq -d outputs.txt)
[ -z "$dups" ] || fail "outputs in more than one shard: $dups"
for f in shard*/*; do
  cmp -s "$f" "single/${f##*/}" || fail "$f differs from a one-file run"
done

# The same shares from the scheduler's variables, and with a count given.
SLURM_ARRAY_TASK_ID=7 SLURM_ARRAY_TASK_MIN=5 SLURM_ARRAY_TASK_COUNT=$shards \
  "$engine" -q "$script" -q --shard auto -o slurm 5 in 2>/dev/null || fail "--shard auto under Slurm"
JOB_COMPLETION_INDEX=2 "$engine" -q "$script" -q --shard auto/$shards -o k8s 5 in 2>/dev/null \
  || fail "--shard auto/N with JOB_COMPLETION_INDEX"
SLURM_ARRAY_TASK_ID=7 SLURM_ARRAY_TASK_MIN=5 SLURM_ARRAY_TASK_MAX=8 \
  "$engine" -q "$script" -q --shard auto -o slurm-max 5 in 2>/dev/null || fail "--shard auto from SLURM_ARRAY_TASK_MAX"
for d in slurm slurm-max k8s; do
  [ "$(ls $d)" = "$(ls shard2)" ] || fail "--shard auto ($d) took another share than 2/$shards"
done

# --keep: a batch cut short finishes the rest, and leaves the rest alone.
ls shard1 | head -10 | while read -r f; do rm "shard1/$f"; done
touch -d 2000-01-01 shard1/*
"$engine" -q "$script" --keep --shard 1/$shards -o shard1 5 in >keep.out 2>&1 || fail "--keep: $(cat keep.out)"
grep -q "60 files: 10 done, 0 failed, 0 cancelled, 50 kept" keep.out || fail "--keep summary: $(cat keep.out)"
[ "$(find shard1 -type f -newer inputs.txt | wc -l)" -eq 10 ] || fail "--keep rewrote outputs it should keep"
for f in shard1/*; do cmp -s "$f" "single/${f##*/}" || fail "--keep: $f differs"; done

# A list on standard input, into a pattern; a file that fails.
head -20 inputs.txt >list.txt
echo "not an image" >broken.png
echo broken.png >>list.txt
mkdir pattern
"$engine" -q "$script" -q -o 'pattern/{name}-soft.{ext}' 5 - <list.txt >list.out 2>&1
got=$?
[ $got -eq 1 ] || fail "a batch with a failed file exited $got, not 1"
grep -q "21 files: 20 done, 1 failed, 0 cancelled, 0 kept" list.out || fail "list summary: $(cat list.out)"
grep -q "failed: cannot load 'broken.png': not a PNG, JPEG, BMP, PGM or PPM file" list.out \
  || fail "the failure's reason: $(cat list.out)"
head -20 inputs.txt | while read -r f; do
  base=${f##*/}
  cmp -s "pattern/${base%.*}-soft.${base##*.}" "single/$base" || fail "pattern output of $f"
done

# A folder named through a link, holding a FIFO and a folder named like an
# image: the link is followed, the FIFO and the folder are not inputs.
mkdir -p odd/real/dir.png && cp in/a/img002.png odd/real/ && mkfifo odd/real/fifo.png && ln -s real odd/link
"$engine" -q "$script" -q -o odd-out 5 odd/link >odd.out 2>&1 || fail "a linked folder: $(cat odd.out)"
grep -q "1 file: 1 done, 0 failed" odd.out || fail "a linked folder's summary: $(cat odd.out)"
cmp -s odd-out/img002.png single/img002.png || fail "a linked folder's output differs"

# Refusals of the batch options: the status and the words.
mkdir dup && cp in/a/img002.png dup/
while IFS='|' read -r want text args; do
  [ -n "$want" ] || continue
  # shellcheck disable=SC2086
  "$engine" -q "$script" $args >refusal.out 2>&1
  got=$?
  [ $got -eq "$want" ] && grep -q -F -e "$text" refusal.out || fail "$args: exit $got: $(cat refusal.out)"
done <<CASES
2|--shard 4/4: I must be 0 to N-1|--shard 4/4 -o x 5 in
2|--shard 'half' is neither I/N nor auto nor auto/N|--shard half -o x 5 in
2|--shard auto: neither SLURM_ARRAY_TASK_ID nor JOB_COMPLETION_INDEX is set|--shard auto -o x 5 in
2|-j '0' is not a number of 1 or more|-j 0 -o x 5 in
2|a batch needs a SPEC and at least one INPUT|-o x 5
2|--shard belongs to a batch|--shard 0/2 in/a/img002.png x.png 5
2|would both write 'x/img002.png'|-o x 5 in/a/img002.png dup/img002.png
CASES
[ ! -e x ] || fail "a refused batch made its output folder"
exit $status
