#!/bin/sh
# SPDX-License-Identifier: MIT
# Pipes: '-' reads an image from standard input (the format from its bytes) and
# writes one to standard output (the format from --format, PNG by default); the
# bytes equal a run between named files, and standard output carries nothing else.
# Usage: pipe_test.sh ENGINE SOURCE WORK
set -u
engine=$1 source=$2 work=$3
script=$source/examples/filter.lua
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
status=0
fail() { echo "FAIL: $*"; status=1; }
"$engine" -q "$source/tests/cli/make_images.lua" in 6 40 30 >/dev/null || exit 1

# Each case: input file, --format (or -), the named output the pipe must equal.
while read -r input format named; do
  [ -n "$input" ] || continue
  set -- -q "$script"
  [ "$format" = - ] || set -- "$@" --format "$format"
  "$engine" "$@" - - 5 <"$input" >piped 2>piped.err || fail "$input through a pipe: $(cat piped.err)"
  "$engine" -q "$script" "$input" "$named" 5 >/dev/null 2>named.err || fail "$input into $named: $(cat named.err)"
  cmp -s piped "$named" || fail "$input: the pipe's bytes differ from $named's"
  grep -q "^Filter:OK$" piped.err || fail "$input: no status on standard error: $(cat piped.err)"
  # Standard input to a named file, and a named file to standard output.
  "$engine" -q "$script" - "from-stdin-$named" 5 <"$input" >/dev/null 2>&1 || fail "$input - $named"
  cmp -s "from-stdin-$named" "$named" || fail "$input: '-' as IN differs"
  rm -f piped
done <<CASES
in/a/img002.png - rgb.png
in/b/img001.bmp ppm rgb.ppm
in/b/img003.pgm pgm gray.pgm
in/a/img004.png jpeg rgb.jpg
in/a/img006.png bmp gray.bmp
CASES
"$engine" -q "$script" in/a/img002.png - 5 >to-stdout.png 2>/dev/null || fail "a file to standard output"
cmp -s to-stdout.png rgb.png || fail "a file to standard output differs"
# A standard output that cannot take the image is named as such.
if [ -w /dev/full ]; then
  "$engine" -q "$script" in/a/img002.png - 5 >/dev/full 2>full.txt
  got=$?
  [ $got -eq 1 ] && grep -q -F "cannot write standard output: No space left on device" full.txt ||
    fail "standard output full: exit $got: $(cat full.txt)"
fi

# Refusals on a pipe: nothing on standard output.
while IFS='|' read -r want text args; do
  [ -n "$want" ] || continue
  # shellcheck disable=SC2086
  "$engine" -q "$script" $args <"${input:-/dev/null}" >out.bin 2>err.txt
  got=$?
  [ $got -eq "$want" ] && grep -q -F -e "$text" err.txt || fail "$args: exit $got: $(cat err.txt)"
  [ ! -s out.bin ] || fail "$args: wrote to standard output"
done <<CASES
1|standard input holds no image|- - 5
2|--format 'gif' is not one of png, jpeg, bmp, pgm, ppm|--format gif - - 5
2|--format png does not match the name 'x.jpg'|--format png - x.jpg 5
CASES
exit $status
