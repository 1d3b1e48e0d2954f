#!/bin/sh
# SPDX-License-Identifier: MIT
# Pipes: '-' reads an image from standard input (the format from its bytes) and
# writes one to standard output (the format from --format, PNG by default); the
# bytes equal a run between named files, byte for byte, and standard output
# carries nothing else: not the status, not the host's registration line (the
# command, and the host program without --quiet), not for --version or --list.
# A named PNG or JPEG output is encoded as the filter writes its rows, a pipe
# at the save: the same bytes.
# Usage: pipe_test.sh ENGINE SOURCE WORK
. "$(dirname "$0")/preamble.sh"
make_images in 6 40 30
# The command's main script, to run under the host program by hand.
modules=$(dirname "$engine")/../lib/lua
main=$modules/filter-image.lua
LUA_PATH="$modules/?.lua;;"
export LUA_PATH

# Each case: input file, --format (or -), the named output the pipe must equal.
while read -r input format named; do
  [ -n "$input" ] || continue
  set --
  [ "$format" = - ] || set -- --format "$format"
  "$command" "$@" - - 5 <"$input" >piped 2>piped.err || fail "$input through a pipe: $(cat piped.err)"
  "$command" "$input" "$named" 5 >named.out 2>named.err || fail "$input into $named: $(cat named.err)"
  [ ! -s named.out ] || fail "$input into $named: standard output holds $(cat named.out)"
  cmp -s piped "$named" || fail "$input: the pipe's bytes differ from $named's"
  grep -q "^Filter:OK$" piped.err || fail "$input: no status on standard error: $(cat piped.err)"
  # The host program without --quiet: its registration line is not in the image.
  "$engine" "$main" "$@" - - 5 <"$input" >host-piped 2>host.err || fail "$input under the host: $(cat host.err)"
  cmp -s host-piped "$named" || fail "$input: the host program's pipe differs from $named"
  grep -q -x "registered - Filter plug-in" host.err || fail "$input: no registration line on standard error"
  # Standard input to a named file, and a named file to standard output.
  "$command" -q - "from-stdin-$named" 5 <"$input" >/dev/null 2>&1 || fail "$input - $named"
  cmp -s "from-stdin-$named" "$named" || fail "$input: '-' as IN differs"
  rm -f piped
done <<CASES
in/a/img002.png - rgb.png
in/b/img001.bmp ppm rgb.ppm
in/b/img003.pgm pgm gray.pgm
in/a/img004.png jpeg rgb.jpg
in/a/img006.png bmp gray.bmp
in/b/img003.pgm png gray.png
in/b/img003.pgm jpeg gray.jpg
CASES
"$command" -q in/a/img002.png - 5 >to-stdout.png 2>/dev/null || fail "a file to standard output"
cmp -s to-stdout.png rgb.png || fail "a file to standard output differs"
# A standard output that cannot take the image is named as such.
if [ -w /dev/full ]; then
  "$command" -q in/a/img002.png - 5 >/dev/full 2>full.txt
  got=$?
  [ $got -eq 1 ] && grep -q -F "cannot write standard output: No space left on device" full.txt ||
    fail "standard output full: exit $got: $(cat full.txt)"
fi

# Refusals on a pipe: nothing on standard output.
while IFS='|' read -r want text args; do
  [ -n "$want" ] || continue
  # shellcheck disable=SC2086
  "$command" $args <"${input:-/dev/null}" >out.bin 2>err.txt
  got=$?
  [ $got -eq "$want" ] && grep -q -F -e "$text" err.txt || fail "$args: exit $got: $(cat err.txt)"
  [ ! -s out.bin ] || fail "$args: wrote to standard output"
done <<CASES
1|standard input holds no image|- - 5
2|--format 'gif' is not one of png, jpeg, bmp, pgm, ppm|--format gif - - 5
2|--format png does not match the name 'x.jpg'|--format png - x.jpg 5
CASES

# --version and --list: their own text alone, under the command and the host.
for run in "$command" "$engine $main"; do
  # shellcheck disable=SC2086
  [ "$($run --version 2>/dev/null)" = "filter-image $("$engine" --version | sed 's/.* //')" ] ||
    fail "$run --version printed: $($run --version)"
  # shellcheck disable=SC2086
  $run --list >list.txt 2>/dev/null
  [ "$(head -1 list.txt)" = " No.  Size  Divisor  Bias  Kernel" ] && [ "$(wc -l <list.txt)" -eq 51 ] ||
    fail "$run --list printed: $(head -2 list.txt)"
done
exit $status
