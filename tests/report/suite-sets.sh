#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The cancellation sets a test run leaves on the machine. "begin" notes the sets
# there are; "end" finds the sets made since whose process has ended (each process
# removes its set when it exits, so any such set is a leak), names and removes them,
# and fails if there were any. Sets of live processes (another run going on) are
# left alone. Usage: suite-sets.sh begin|end STATE FILTER_CANCEL
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 begin|end STATE FILTER_CANCEL" >&2; exit 2; }
step=$1 state=$2 tool=$3
case $step in
  begin)
    "$tool" --list >"$state"
    echo "cancellation sets before the tests: $(wc -l <"$state")"
    ;;
  end)
    [ -f "$state" ] || { echo "$0: no $state: run begin first" >&2; exit 2; }
    left=0
    while read -r id key pid status mode; do
      [ "$status" = ended ] || continue
      grep -q "^$id $key " "$state" && continue
      echo "left behind: set $id (key $key) of process $pid, mode $mode" >&2
      ipcrm -s "$id" || true
      left=$((left + 1))
    done < <("$tool" --list)
    echo "cancellation sets left behind by the tests: $left"
    rm -f "$state"
    [ "$left" -eq 0 ]
    ;;
  *) echo "usage: $0 begin|end STATE FILTER_CANCEL" >&2; exit 2 ;;
esac
