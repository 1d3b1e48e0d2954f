#!/bin/sh
# SPDX-License-Identifier: MIT
# filter-image as a user runs it: its options, the checks on the output made
# before filtering (nothing filtered, no file left behind), standard output
# left empty, and built-in kernels by name giving the same bytes as by number.
# Usage: filter_lua_test.sh ENGINE SOURCE WORK
set -u
engine=$1 source=$2 work=$3
command=$(dirname "$engine")/filter-image
gray=$source/examples/data/sample-gray.png
rgb=$source/examples/data/sample.png
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
status=0

# expect STATUS TEXT ARG...: runs filter-image with ARG..., which must exit with
# STATUS and print TEXT (on standard output or error); a run that fails must
# not have filtered anything, and a run that filters prints nothing on
# standard output.
expect() {
  want=$1 text=$2
  shift 2
  "$command" "$@" >out.txt 2>err.txt
  got=$?
  if [ $got -ne "$want" ] || ! grep -q -F -e "$text" out.txt err.txt; then
    echo "filter-image $*: exit $got (want $want), output:"; cat out.txt err.txt
    status=1
  elif [ "$want" -ne 0 ] && grep -q '^Filter:' out.txt err.txt; then
    echo "filter-image $*: filtered before refusing:"; cat out.txt err.txt
    status=1
  elif grep -q '^Filter:' err.txt && [ -s out.txt ]; then
    echo "filter-image $*: standard output holds:"; cat out.txt
    status=1
  fi
}

# Images with an alpha channel, which filter-image keeps (so only a PNG holds the result).
echo 'assert(Bitmap.new(4, 4, Bitmap.RGBA32):save("alpha.png"))
assert(Bitmap.new(4, 4, Bitmap.GRAYA16):save("gray-alpha.png"))' >alpha.lua
"$engine" -q alpha.lua >/dev/null 2>&1 || { echo "cannot make alpha.png"; status=1; }

usage="usage: filter-image [OPTION...] IN OUT SPEC"
expect 0 "$usage" --help
expect 0 "MASK_BLUR1_3X3" --list
expect 2 "$usage"
expect 2 "$usage" "$gray" only-two.png
expect 2 "filter-image: unknown option '--bogus'" --bogus "$gray" out.png 0
expect 2 "no built-in kernel is called 'blur9'" "$gray" out.png blur9
expect 1 "filter-image: cannot load 'missing.png': No such file or directory" missing.png out.png 0
expect 2 "filter-image: cannot write 'no/such/folder/out.png': No such file or directory" "$gray" no/such/folder/out.png 0
expect 2 "the name must end in .png" "$gray" out.gif 0
expect 2 "the name must end in .png" "$gray" out 0
expect 2 "a .pgm file holds a gray image" "$rgb" out.pgm 0
expect 2 "a .ppm file holds an RGB image" "$gray" out.ppm 0
expect 0 "wrote alpha-out.png" alpha.png alpha-out.png 0
expect 0 "wrote gray-alpha-out.png" gray-alpha.png gray-alpha-out.png 17
echo 'assert(Bitmap.load("alpha-out.png"):format() == Bitmap.RGBA32)
assert(Bitmap.load("gray-alpha-out.png"):format() == Bitmap.GRAYA16)' >kept.lua
"$engine" -q kept.lua >/dev/null 2>&1 || { echo "filter-image dropped the alpha"; status=1; }
expect 2 "cannot write 'out.jpg': a .jpg file has no alpha channel and 'alpha.png' has one (use .png to keep it)" alpha.png out.jpg 0
expect 2 "cannot write 'out.pgm': a .pgm file has no alpha channel and 'gray-alpha.png' has one (use .png to keep it)" gray-alpha.png out.pgm 0
# Every refusal of a kernel names the fault and the fix.
while IFS='|' read -r spec text; do
  [ -n "$spec" ] || continue
  expect 2 "bad SPEC '$spec': $text" "$gray" out.png "$spec"
done <<'CASES'
50|kernel 50 does not exist: built-ins are 0 to 49 (see --list)
-1|kernel -1 does not exist: built-ins are 0 to 49 (see --list)
4,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1|a kernel of size 4 has no centre: the size must be odd (3 or 5)
1,1,1|a kernel of size 1 is too small: the size is an odd number from 3 up
3,1,1,2|a 3x3 kernel needs 9 weights after the size and the divisor, 2 given
3,1,128,0,0,0,0,1,0,0,0,0|a 3x3 kernel needs 9 weights after the size and the divisor, 10 given (a bias goes in --bias, not in SPEC)
3,0,0,0,0,0,1,0,0,0,0|the divisor 0 cannot divide: give 1 or more
3,1,0,0,x,0,1,0,0,0,0|'x' is not a number: give size,divisor,w1,...,wn with whole numbers
3,1,0,0,0.5,0,1,0,0,0,0|'0.5' (number 5) is not a whole number
3,1|a kernel needs a size, a divisor and the weights: size,divisor,w1,...,wn
CASES
expect 2 "--bias 'two' is not a whole number" --bias two "$gray" out.png 3,1,0,0,0,0,1,0,0,0,0
expect 2 "--bias applies to a kernel of your own: built-in 5 has its own" --bias 3 "$gray" out.png 5
# --spill and --memory: refused with the reason where the bitmap module cannot spill.
echo 'io.write(type(Bitmap.spill))' >spill.lua
if [ "$("$engine" -q spill.lua 2>/dev/null)" = function ]; then
  expect 0 "Filter:OK" --spill "$work" "$gray" spilled.pgm 0
  expect 0 "Filter:OK" --memory "$gray" spilled.pgm 0
  expect 2 "--spill: cannot use the spill folder $work/none: No such file or directory" --spill "$work/none" "$gray" out.png 0
else
  for option in "--spill $work" --memory; do
    # shellcheck disable=SC2086
    expect 2 "this build cannot spill images to files (its bitmap module has no Bitmap.spill)" $option "$gray" out.png 0
  done
fi
for f in out.png out.gif out out.pgm out.ppm; do
  [ ! -e "$f" ] || { echo "a refused run left $f behind"; status=1; }
done

# Outputs that are not plain files: a FIFO is refused before any image is read
# (opening it would wait for a reader), a dangling link stays a link and gets
# its target, and --keep keeps neither.
mkfifo fifo.pgm
for keep in "" --keep; do
  # shellcheck disable=SC2086
  timeout 60 "$command" $keep "$gray" fifo.pgm 0 >out.txt 2>err.txt
  got=$?
  [ $got -eq 2 ] && grep -q -F "cannot write 'fifo.pgm': not a regular file" err.txt ||
    { echo "a FIFO as output ($keep): exit $got: $(cat err.txt)"; status=1; }
done
ln -s target.pgm dangling.pgm
expect 0 "Filter:OK" "$gray" dangling.pgm 0
[ -h dangling.pgm ] && [ -s target.pgm ] ||
  { echo "a save to a dangling link did not keep the link and write its target"; status=1; }

# A kernel of one's own, written row by row from the top left: the identity
# kernel copies the image, and a shift kernel moves it (its order matters).
expect 0 "Filter:OK" "$gray" identity.pgm 3,1,0,0,0,0,1,0,0,0,0
expect 0 "Filter:OK" "$gray" plain.pgm 0
expect 0 "Filter:OK" "$gray" left.pgm 3,1,0,0,0,1,0,0,0,0,0
expect 0 "Filter:OK" "$gray" right.pgm 3,1,0,0,0,0,0,1,0,0,0
cmp -s left.pgm right.pgm && { echo "the weights' order makes no difference"; status=1; }

# The progress bar only on a terminal, unless --progress forces it; on a
# terminal the process id and the cancel command once, unless --quiet.
"$command" "$gray" bar.pgm 0 >/dev/null 2>bar.err
grep -q -F '[#' bar.err && { echo "a progress bar went to a file"; status=1; }
"$command" --progress "$gray" bar.pgm 0 >/dev/null 2>bar.err
grep -q -F "[$(printf '%040d' 0 | tr 0 '#')] 100%" bar.err || { echo "--progress drew no bar"; cat bar.err; status=1; }
if command -v script >/dev/null 2>&1; then
  script -qec "'$command' '$gray' bar.pgm 0" /dev/null >tty.txt 2>&1
  grep -q "filter-image: process [0-9]* (cancel with: filter-cancel [0-9]*)" tty.txt ||
    { echo "no process id on a terminal:"; cat tty.txt; status=1; }
  grep -q -F '[#' tty.txt || { echo "no progress bar on a terminal"; status=1; }
  script -qec "'$command' --quiet '$gray' bar.pgm 0" /dev/null >tty.txt 2>&1
  grep -q -e "process [0-9]" -e '\[#' tty.txt && { echo "--quiet drew on a terminal:"; cat tty.txt; status=1; }
fi

# By name (any case, with or without MASK_) and by number, the same bytes.
for pair in "0 blur1_3x3" "0 MASK_BLUR1_3X3" "17 Edge_Sobel_Row_3x3" "13 mask_edge_roberts_row_3x3" "49 BLUR4_600"; do
  set -- $pair
  expect 0 "Filter:OK" "$gray" "n$1.pgm" "$1"
  expect 0 "Filter:OK" "$gray" "named.pgm" "$2"
  cmp -s "n$1.pgm" named.pgm || { echo "kernel '$2' is not built-in $1"; status=1; }
done
cmp -s n0.pgm n17.pgm && { echo "kernels 0 and 17 gave the same bytes"; status=1; }
# -q: nothing at all on success.
"$command" -q "$gray" quiet.pgm 0 >out.txt 2>err.txt || { echo "-q: $(cat err.txt)"; status=1; }
[ ! -s out.txt ] && [ ! -s err.txt ] || { echo "-q printed on success:"; cat out.txt err.txt; status=1; }

# The example examples/filter.lua: the same bytes as the command.
"$engine" -q "$source/examples/filter.lua" "$gray" example.pgm blur1_3x3 >/dev/null || status=1
cmp -s example.pgm n0.pgm || { echo "examples/filter.lua differs from filter-image"; status=1; }
exit $status
