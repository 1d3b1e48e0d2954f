#!/bin/sh
# SPDX-License-Identifier: MIT
# Batches of filter-image: a few hundred small files as shards under GNU
# parallel, each output there exactly once, at its input's path, and
# byte-identical to a one-file run; the exact members of a share whatever the
# order of the names; --shard auto from a scheduler's variables; --keep
# finishing an interrupted batch, and on one file; a list on standard input and
# a CRLF list; a failed file in the summary and the status; nested folders with
# repeated names; an output folder inside the input; an input as its own output;
# names that hold a new line or a tab; the batch options' refusals; no private
# folder left behind.
# Usage: batch_test.sh ENGINE SOURCE WORK
. "$(dirname "$0")/preamble.sh"
count=240 shards=4

make_images in $count
find in -type f | LC_ALL=C sort >inputs.txt
[ "$(wc -l <inputs.txt)" -eq $count ] || fail "made $(wc -l <inputs.txt) images, not $count"

# One process per file: the reference, at the input's path below in/.
mkdir -p single/a single/b
while read -r f; do
  "$command" -q "$f" "single/${f#in/}" 5 >single.out 2>single.err || fail "one-file run of $f: $(cat single.err)"
  [ ! -s single.out ] && [ ! -s single.err ] || fail "-q: a one-file run printed: $(cat single.out single.err)"
done <inputs.txt

# Shards under GNU parallel, each into a folder of its own.
parallel --will-cite -j $shards "'$command'" -q -j 2 --shard {}/$shards -o shard{} 5 in \
  ::: $(seq 0 $((shards - 1))) >parallel.out 2>&1 || fail "parallel: $(cat parallel.out)"
[ ! -s parallel.out ] || fail "-q: a successful batch printed: $(cat parallel.out)"
(cd shard0 && find . -type f; cd ../shard1 && find . -type f; cd ../shard2 && find . -type f;
 cd ../shard3 && find . -type f) | sed 's|^\./||' | LC_ALL=C sort >outputs.txt
sed 's|^in/||' inputs.txt >expected.txt
cmp -s outputs.txt expected.txt || fail "the shards' outputs are not the inputs, once each: $(diff expected.txt outputs.txt | head)"
for f in shard*/*/*; do
  cmp -s "$f" "single/${f#shard*/}" || fail "$f differs from a one-file run"
done

# The exact members of one share: the names sorted byte by byte, every third
# from the second on (named files go into the folder under their own names);
# the same whatever the order the names come in (one list
# sorted, one reversed with CRLF line ends).
printf '%s\n' in/b/img011.bmp in/a/img010.png in/a/img002.png in/b/img001.bmp in/b/img003.pgm in/a/img004.png \
  in/b/img005.bmp >names.txt
LC_ALL=C sort names.txt >sorted.txt
LC_ALL=C sort -r names.txt | sed 's/$/\r/' >reversed.txt
awk 'NR % 3 == 2' sorted.txt | sed 's|.*/||' | LC_ALL=C sort >members.txt
for list in sorted reversed; do
  "$command" -q --shard 1/3 -o "share-$list" 5 --from $list.txt 2>share.err || fail "--shard 1/3 of $list: $(cat share.err)"
  (cd "share-$list" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >got.txt
  cmp -s got.txt members.txt || fail "share 1/3 of the $list list: $(tr '\n' ' ' <got.txt), not $(tr '\n' ' ' <members.txt)"
done

# The same shares from the scheduler's variables, and with a count given.
SLURM_ARRAY_TASK_ID=7 SLURM_ARRAY_TASK_MIN=5 SLURM_ARRAY_TASK_COUNT=$shards \
  "$command" -q --shard auto -o slurm 5 in 2>/dev/null || fail "--shard auto under Slurm"
JOB_COMPLETION_INDEX=2 "$command" -q --shard auto/$shards -o k8s 5 in 2>/dev/null \
  || fail "--shard auto/N with JOB_COMPLETION_INDEX"
SLURM_ARRAY_TASK_ID=7 SLURM_ARRAY_TASK_MIN=5 SLURM_ARRAY_TASK_MAX=8 \
  "$command" -q --shard auto -o slurm-max 5 in 2>/dev/null || fail "--shard auto from SLURM_ARRAY_TASK_MAX"
for d in slurm slurm-max k8s; do
  [ "$(cd $d && find . -type f | sort)" = "$(cd shard2 && find . -type f | sort)" ] ||
    fail "--shard auto ($d) took another share than 2/$shards"
done

# --keep: a batch cut short finishes the rest, and leaves the rest alone.
find shard1 -type f | LC_ALL=C sort | head -10 | while read -r f; do rm "$f"; done
find shard1 -type f -exec touch -d 2000-01-01 {} +
"$command" --keep --shard 1/$shards -o shard1 5 in >keep.out 2>&1 || fail "--keep: $(cat keep.out)"
grep -q "60 files: 10 done, 0 failed, 0 cancelled, 50 kept" keep.out || fail "--keep summary: $(cat keep.out)"
[ "$(find shard1 -type f -newer inputs.txt | wc -l)" -eq 10 ] || fail "--keep rewrote outputs it should keep"
for f in shard1/*/*; do cmp -s "$f" "single/${f#shard1/}" || fail "--keep: $f differs"; done

# --keep on one file: an existing output stays as it is, a missing one is written.
cp in/a/img002.png kept.png
touch -d 2000-01-01 kept.png
"$command" --keep in/a/img004.png kept.png 5 >one-keep.out 2>&1 || fail "--keep on one file: $(cat one-keep.out)"
grep -q -F "kept kept.png: it exists (--keep)" one-keep.out || fail "--keep on one file said: $(cat one-keep.out)"
cmp -s kept.png in/a/img002.png && [ -z "$(find kept.png -newer inputs.txt)" ] || fail "--keep on one file rewrote it"
"$command" -q --keep in/a/img004.png fresh.png 5 || fail "--keep on one missing output"
cmp -s fresh.png single/a/img004.png || fail "--keep did not write a missing output"

# A list on standard input, into a pattern; a file that fails.
head -20 inputs.txt >list.txt
echo "not an image" >broken.png
echo broken.png >>list.txt
"$command" -q -o 'pattern/{name}-soft.{ext}' 5 - <list.txt >list.out 2>&1
got=$?
[ $got -eq 1 ] || fail "a batch with a failed file exited $got, not 1"
grep -q "21 files: 20 done, 1 failed, 0 cancelled, 0 kept" list.out || fail "list summary: $(cat list.out)"
grep -q "failed: cannot load 'broken.png': not a PNG, JPEG, BMP, PGM or PPM file" list.out \
  || fail "the failure's reason: $(cat list.out)"
head -20 inputs.txt | while read -r f; do
  base=${f##*/}
  cmp -s "pattern/${base%.*}-soft.${base##*.}" "single/${f#in/}" || fail "pattern output of $f"
done

# Nested folders with repeated names: each output at its input's path below
# the folder named, by -o DIR and by a PATTERN's {dir} (folders made for both).
mkdir -p tree/2019 tree/2020/deep
cp in/a/img002.png tree/2019/p1.png
cp in/a/img004.png tree/2020/p1.png
cp in/b/img003.pgm tree/2020/deep/p1.pgm
cp in/a/img006.png tree/top.png
"$command" -q -o mirror 5 tree 2>tree.err || fail "a nested tree: $(cat tree.err)"
"$command" -q -o 'mirror-pattern/{dir}/{name}-5.{ext}' 5 tree 2>tree.err || fail "a nested tree by {dir}: $(cat tree.err)"
while read -r input output pattern; do
  [ -n "$input" ] || continue
  cmp -s "mirror/$output" "single/$input" || fail "a nested tree: mirror/$output is not single/$input"
  cmp -s "mirror-pattern/$pattern" "single/$input" || fail "{dir}: mirror-pattern/$pattern is not single/$input"
done <<CASES
a/img002.png 2019/p1.png 2019/p1-5.png
a/img004.png 2020/p1.png 2020/p1-5.png
b/img003.pgm 2020/deep/p1.pgm 2020/deep/p1-5.pgm
a/img006.png top.png top-5.png
CASES
[ "$(find mirror mirror-pattern -type f | wc -l)" -eq 8 ] || fail "a nested tree wrote $(find mirror mirror-pattern -type f)"

# An output folder inside the input: never read, on the first run and the next.
mkdir nest && cp in/a/img002.png in/b/img001.bmp nest/
for run in first again --keep; do
  keep=
  [ "$run" = --keep ] && keep=--keep
  "$command" $keep -o nest/soft 0 nest >nest.out 2>&1 || fail "an output folder in the input ($run): $(cat nest.out)"
  grep -q "^filter-image: 2 files: " nest.out || fail "an output folder in the input ($run): $(cat nest.out)"
done
[ ! -e nest/soft/soft ] && [ "$(find nest -type f | wc -l)" -eq 4 ] || fail "the output folder was read: $(find nest -type f)"

# An input as its own output, through any path or link: refused before
# anything runs, the input untouched; --in-place replaces it.
mkdir -p self/sub hard
cp in/a/img002.png self/sub/x.png
ln -s sub self/link
ln self/sub/x.png hard/x.png
cp self/sub/x.png self-before.png
while IFS='|' read -r text args; do
  [ -n "$text" ] || continue
  # shellcheck disable=SC2086
  "$command" $args >self.out 2>&1
  got=$?
  [ $got -eq 2 ] && grep -q -F -e "$text" self.out || fail "$args: exit $got: $(cat self.out)"
  cmp -s self/sub/x.png self-before.png || fail "$args wrote over its input"
done <<CASES
the output 'self/sub/x.png' is the input|self/sub/x.png self/sub/x.png 5
the output 'self/link/x.png' is the input|self/sub/x.png self/link/x.png 5
the output 'hard/x.png' is the input|self/sub/x.png hard/x.png 5
the output 'hard/x.png' is the input 'self/sub/x.png'|-o hard 5 self/sub/x.png
the input folder 'self' is in the output folder 'self'|-o self 5 self
the input folder 'self/sub' is in the output folder 'self'|-o self 5 self/sub
-o 'self/sub/x.png': not a folder|-o self/sub/x.png 5 self/sub/x.png
CASES
# A file named in the output folder (here through a link) is not an input.
for target in self/sub self/link; do
  "$command" -o $target 5 self/sub/x.png >self.out 2>&1 || fail "-o $target 5 self/sub/x.png: $(cat self.out)"
  grep -q -F "skipped 'self/sub/x.png': it is in the output folder '$target'" self.out &&
    grep -q "0 files: 0 done" self.out || fail "-o $target 5 self/sub/x.png: $(cat self.out)"
  cmp -s self/sub/x.png self-before.png || fail "-o $target wrote over its input"
done
"$command" - self/sub/x.png 5 <self/sub/x.png >self.out 2>&1
[ $? -eq 2 ] && grep -q -F "the output 'self/sub/x.png' is the input (standard input)" self.out ||
  fail "standard input as its own output: $(cat self.out)"
cmp -s self/sub/x.png self-before.png || fail "standard input's file was written over"
"$command" -q --in-place self/sub/x.png self/link/x.png 5 || fail "--in-place on one file"
cmp -s self/sub/x.png single/a/img002.png || fail "--in-place did not replace its input"
cp self-before.png self/sub/x.png
"$command" -q --in-place -o self/sub 5 self/sub/x.png || fail "--in-place on a batch"
cmp -s self/sub/x.png single/a/img002.png || fail "--in-place did not replace the batch's input"

# Names with a new line or a tab: each named (escaped) and skipped, the rest of
# the batch filtered; nothing of the current folder taken for a split name.
mkdir names
cp in/a/img002.png "names/x
b.png"
cp in/a/img002.png "names/tab	x.png"
cp in/a/img004.png names/fine.png
cp in/a/img006.png b.png
"$command" -o named 5 names >names.out 2>&1
got=$?
[ $got -eq 1 ] || fail "a batch with unusable names exited $got, not 1: $(cat names.out)"
grep -q -F "skipped 'names/x\\nb.png': a name with a tab or a new line" names.out || fail "no word of the new line: $(cat names.out)"
grep -q -F "skipped 'names/tab\\tx.png'" names.out || fail "no word of the tab: $(cat names.out)"
grep -q "3 files: 1 done, 2 failed" names.out || fail "names summary: $(cat names.out)"
[ "$(find named -type f)" = named/fine.png ] || fail "unusable names: wrote $(find named -type f)"

# A folder named through a link, holding a FIFO and a folder named like an
# image: the link is followed, the FIFO and the folder are not inputs.
mkdir -p odd/real/dir.png && cp in/a/img002.png odd/real/ && mkfifo odd/real/fifo.png && ln -s real odd/link
"$command" -o odd-out 5 odd/link >odd.out 2>&1 || fail "a linked folder: $(cat odd.out)"
grep -q "1 file: 1 done, 0 failed" odd.out || fail "a linked folder's summary: $(cat odd.out)"
cmp -s odd-out/img002.png single/a/img002.png || fail "a linked folder's output differs"

# Refusals of the batch options: the status and the words.
mkdir dup && cp in/a/img002.png dup/
while IFS='|' read -r want text args; do
  [ -n "$want" ] || continue
  # shellcheck disable=SC2086
  "$command" $args >refusal.out 2>&1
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
2|-o 'x/{dir}/{base}.png': {base} is no placeholder|-o x/{dir}/{base}.png 5 in
CASES
FILTER_THREADS=abc "$command" -o x 5 in >refusal.out 2>&1
[ $? -eq 2 ] && grep -q -F "FILTER_THREADS 'abc' is not a number of 1 or more" refusal.out ||
  fail "FILTER_THREADS=abc: $(cat refusal.out)"
[ ! -e x ] || fail "a refused batch made its output folder"
no_private_left "the batches"
exit $status
