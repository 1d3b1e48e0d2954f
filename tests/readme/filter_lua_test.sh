#!/bin/sh
# examples/filter.lua as a user runs it: its options, the checks on the output
# made before filtering (nothing filtered, no file left behind), and built-in
# kernels by name giving the same bytes as by number.
# Usage: filter_lua_test.sh ENGINE SOURCE WORK
set -u
engine=$1 source=$2 work=$3
script=$source/examples/filter.lua
gray=$source/examples/data/sample-gray.png
rgb=$source/examples/data/sample.png
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
status=0

# expect STATUS TEXT ARG...: runs filter.lua with ARG..., which must exit with
# STATUS and print TEXT (on standard output or error); a run that fails must
# not have filtered anything.
expect() {
  want=$1 text=$2
  shift 2
  "$engine" "$script" "$@" >out.txt 2>err.txt
  got=$?
  if [ $got -ne "$want" ] || ! grep -q -F -e "$text" out.txt err.txt; then
    echo "filter.lua $*: exit $got (want $want), output:"; cat out.txt err.txt
    status=1
  elif [ "$want" -ne 0 ] && grep -q '^Filter:' out.txt; then
    echo "filter.lua $*: filtered before refusing:"; cat out.txt
    status=1
  fi
}

expect 0 "usage: filter.lua IN OUT SPEC" --help
expect 0 "MASK_BLUR1_3X3" --list
expect 2 "usage: filter.lua IN OUT SPEC"
expect 2 "usage: filter.lua IN OUT SPEC" "$gray" only-two.png
expect 2 "no built-in kernel is called 'blur9'" "$gray" out.png blur9
expect 2 "cannot write 'no/such/folder/out.png'" "$gray" no/such/folder/out.png 0
expect 2 "the name must end in .png" "$gray" out.gif 0
expect 2 "the name must end in .png" "$gray" out 0
expect 2 "a .pgm file holds a gray image" "$rgb" out.pgm 0
expect 2 "a .ppm file holds an RGB image" "$gray" out.ppm 0
expect 2 "bad SPEC" "$gray" out.png 3,1,1,2
for f in out.png out.gif out out.pgm out.ppm; do
  [ ! -e "$f" ] || { echo "a refused run left $f behind"; status=1; }
done

# By name (any case, with or without MASK_) and by number, the same bytes.
for pair in "0 blur1_3x3" "0 MASK_BLUR1_3X3" "17 Edge_Sobel_Row_3x3" "13 mask_edge_roberts_row_3x3" "49 BLUR4_600"; do
  set -- $pair
  expect 0 "Filter:OK" "$gray" "n$1.pgm" "$1"
  expect 0 "Filter:OK" "$gray" "named.pgm" "$2"
  cmp -s "n$1.pgm" named.pgm || { echo "kernel '$2' is not built-in $1"; status=1; }
done
cmp -s n0.pgm n17.pgm && { echo "kernels 0 and 17 gave the same bytes"; status=1; }
exit $status
