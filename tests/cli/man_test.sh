#!/bin/sh
# SPDX-License-Identifier: MIT
# The manual pages cannot drift from the programs: each page's OPTIONS list the
# very options that the program's --help prints, and so does filter-image's
# bash completion; each page has ENVIRONMENT and EXIT STATUS sections, and every
# line of its EXAMPLES runs and exits 0 in a folder with the files the page names.
# Usage: man_test.sh ENGINE SOURCE WORK CANCEL
. "$(dirname "$0")/preamble.sh"
cancel=$1
man=$source/docs/man
mkdir run

# section PAGE NAME: the lines of section NAME, roff escapes for dashes and quotes undone.
section() {
  awk -v name="$2" '/^\.SH / { inside = ($0 == ".SH " name); next } inside' "$1" |
    sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\(dq/"/g' -e 's/\\e/\\/g' -e 's/\\f[BIPR]//g'
}
# The options named in the .TP headers of a page.
page_options() {
  section "$1" OPTIONS | awk 'tp { print; tp = 0 } /^\.TP/ { tp = 1 }' |
    grep -o -E '(^|[ ,"])--?[a-z][a-z-]*' | sed 's/^[ ,"]//' | sort -u
}
# The options --help prints: the start of each line that begins with one.
help_options() {
  grep -E '^ +-' | sed -e 's/^ *//' -e 's/  .*//' | grep -o -E '(^|[ ,])--?[a-z][a-z-]*' |
    sed 's/^[ ,]//' | sort -u
}

check() {
  page=$man/$1
  shift
  "$@" --help >help.txt 2>/dev/null || fail "$1 --help failed"
  help_options <help.txt >from-help.txt
  page_options "$page" >from-page.txt
  [ -s from-page.txt ] || fail "${page##*/}: no options found"
  cmp -s from-help.txt from-page.txt || fail "${page##*/} and --help differ: $(diff from-page.txt from-help.txt | grep '^[<>]' | tr '\n' ' ')"
  for name in "ENVIRONMENT" "EXIT STATUS" "EXAMPLES"; do
    grep -q -x ".SH $name" "$page" || fail "${page##*/} has no $name section"
  done
}
check filter-host-engine.1 "$engine"
check filter-cancel.1 "$cancel"
check filter-image.1 "$command"
# The completion offers the options --help prints.
"$command" --help | help_options >from-help.txt
sed -n '/compgen -W "-o/,/"/p' "$source/tools/filter-image/filter-image.bash" | grep -o -E -- '--?[a-z][a-z-]*' |
  sort -u >from-completion.txt
cmp -s from-help.txt from-completion.txt ||
  fail "the completion and --help differ: $(diff from-completion.txt from-help.txt | grep '^[<>]' | tr '\n' ' ')"

# The files the examples name, then every example line, in page order.
cd run || exit 1
cp "$source/examples/filter.lua" "$source/examples/data/sample.png" .
mv sample.png photo.png
make_images photos 8 64 48
mv photos/a/* photos/b/* photos/ && rmdir photos/a photos/b
"$engine" -q - >/dev/null <<'LUA' || exit 1
assert(Bitmap.new(6000, 4000, Bitmap.RGB24):save("big.png"))
LUA
PATH=$(dirname "$engine"):$(dirname "$cancel"):$PATH
export PATH
for page in "$man"/*.1; do
  section "$page" EXAMPLES | awk '/^\.EE/ { inside = 0 } inside; /^\.EX/ { inside = 1 }' >examples.txt
  [ -s examples.txt ] || fail "${page##*/}: no examples"
  while IFS= read -r line; do
    sh -c "$line" >example.out 2>&1 </dev/null || fail "${page##*/}: '$line' failed: $(cat example.out)"
  done <examples.txt
done
wait
exit $status
