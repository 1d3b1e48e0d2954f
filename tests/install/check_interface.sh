#!/bin/sh
# SPDX-License-Identifier: MIT
# Compares the dynamic symbols each given library defines with the list of the
# plug-in's interface (comments and blank lines of the list are skipped) and
# prints the difference: '-' missing from the library, '+' exported beyond the list.
# Usage: check_interface.sh LIST LIBRARY...
set -eu
list=$1
shift
want=$(mktemp)
trap 'rm -f "$want" "$want.have"' EXIT
grep -v -e '^#' -e '^$' "$list" | LC_ALL=C sort -u >"$want"
status=0
for lib in "$@"; do
  nm -D --defined-only "$lib" | c++filt | sed 's/^[0-9a-f]* [A-Za-z] //' | LC_ALL=C sort -u >"$want.have"
  if ! diff -u "$want" "$want.have" >/dev/null; then
    echo "$lib does not export exactly the interface:"
    diff "$want" "$want.have" | sed -n 's/^< /- /p; s/^> /+ /p'
    status=1
  fi
done
exit $status
