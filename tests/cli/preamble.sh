# SPDX-License-Identifier: MIT
# The start every cli test script shares, sourced with `. preamble.sh "$@"`:
# the arguments ENGINE SOURCE WORK (then the script's own, left in "$@"); the
# command filter-image beside the engine; an empty WORK as the current folder,
# with TMPDIR inside it so that a batch's private folders can be counted; fail.
set -u
engine=$1 source=$2 work=$3
shift 3
command=$(dirname "$engine")/filter-image
rm -rf "$work"
mkdir -p "$work/tmp"
cd "$work" || exit 1
TMPDIR=$work/tmp
export TMPDIR
status=0
fail() { echo "FAIL: $*"; status=1; }
# make_images FOLDER COUNT [WIDTH HEIGHT]: seeded images in FOLDER/a and FOLDER/b.
make_images() { "$engine" -q "$source/tests/cli/make_images.lua" "$@" >/dev/null || exit 1; }
# no_private_left WHAT: fails when a batch left its private folder in TMPDIR.
no_private_left() {
  left=$(ls "$TMPDIR" | grep '^filter-image\.')
  [ -z "$left" ] || fail "$1 left its private folder: $left"
  rm -rf "$TMPDIR"/filter-image.*
}
