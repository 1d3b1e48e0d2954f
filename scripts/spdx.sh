#!/bin/sh
# SPDX-License-Identifier: MIT
# Every source file git knows opens with the licence's SPDX line (after a
# shebang). Usage: scripts/spdx.sh [--check]: adds the line where it is
# missing, or with --check names the files without it and exits 1.
set -eu
tag="SPDX-License-Identifier: MIT"
check=no
[ "${1:-}" = --check ] && check=yes
git ls-files | while IFS= read -r path; do
  case "$path" in
    */corpus/*) continue ;;
    *.c | *.cpp | *.h | *.inl) line="// $tag" ;;
    *.lua | *.rockspec) line="-- $tag" ;;
    *.sh | *.py | *.cmake | *.in | */CMakeLists.txt | CMakeLists.txt | Makefile | .ci/run) line="# $tag" ;;
    *.map) line="/* $tag */" ;;
    *.1) line='.\" '"$tag" ;;
    *) continue ;;
  esac
  [ -f "$path" ] || continue
  head -n 2 "$path" | grep -qF "$tag" && continue
  if [ $check = yes ]; then
    echo "no SPDX line: $path" >&2
    echo x
    continue
  fi
  tmp=$path.spdx.$$
  if head -n 1 "$path" | grep -q '^#!'; then
    { head -n 1 "$path"; printf '%s\n' "$line"; tail -n +2 "$path"; } >"$tmp"
  else
    { printf '%s\n' "$line"; cat "$path"; } >"$tmp"
  fi
  chmod --reference="$path" "$tmp"
  mv "$tmp" "$path"
done | { if [ $check = yes ]; then ! grep -q x; else cat; fi; }
