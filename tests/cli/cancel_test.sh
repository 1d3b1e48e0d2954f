#!/bin/sh
# SPDX-License-Identifier: MIT
# Cancelling filter-image: filter-cancel --wait right after the start reaches the
# run (Filter:FALSE, the cancelled status, nothing written), and a batch stopped
# by SIGTERM stops its workers: the status 143, no output of a cancelled file, no
# worker and no cancellation set left. Every batch, ended normally, by a lost
# worker, by a signal (under the host, and under stock lua5.1 whose process dies
# at once), leaves no private folder behind.
# Usage: cancel_test.sh ENGINE SOURCE WORK CANCEL MODULES   (MODULES '-': no lua5.1 part)
. "$(dirname "$0")/preamble.sh"
cancel=$1 modules=$2
# workers: the ids of this batch's workers now running (children of the shell
# that the batch started).
workers() {
  for shell in $(ps -o pid= --ppid $run); do ps -o pid= --ppid "$shell"; done
}
# A large image and a large kernel of one's own: a run of a second or more.
make_images big 2 3000 2000
kernel=41,1$(i=0; while [ $i -lt 1681 ]; do printf ,1; i=$((i + 1)); done)
# no_set_of PID...: fails when a cancellation set of one of the processes is left.
no_set_of() {
  for p in "$@"; do
    "$cancel" --list | awk '{print $3}' | grep -q -x "$p" && fail "process $p left its set: $("$cancel" --list)"
  done
}

"$command" -q big/a/img002.png out.png "$kernel" >run.out 2>run.err &
run=$!
"$cancel" --wait 20 $run >cancel.out 2>&1 || fail "filter-cancel --wait: $(cat cancel.out)"
wait $run
got=$?
[ $got -eq 3 ] || fail "a cancelled run exited $got, not 3: $(cat run.err)"
grep -q "^Filter:FALSE$" run.err || fail "no Filter:FALSE: $(cat run.err)"
[ ! -s run.out ] || fail "a cancelled run printed on standard output: $(cat run.out)"
grep -q "cancelled: nothing was written" run.err || fail "no word of the cancel: $(cat run.err)"
[ ! -e out.png ] || fail "a cancelled run wrote its output"
no_set_of $run

# A batch cancelled by filter-cancel on its own process: it stops when the file
# in hand ends, cancels the rest, and exits 3.
cp big/a/img002.png big/a/img004.png
cp big/a/img002.png big/a/img006.png
"$command" -j 1 -o asked "$kernel" big/a >asked.out 2>asked.err &
run=$!
"$cancel" --wait 20 $run >cancel.out 2>&1 || fail "filter-cancel --wait on a batch: $(cat cancel.out)"
wait $run
got=$?
[ $got -eq 3 ] || fail "a batch cancelled by filter-cancel exited $got, not 3: $(cat asked.err)"
grep -q "3 files: [01] done, 0 failed, [23] cancelled, 0 kept" asked.err || fail "the batch was not cancelled: $(cat asked.err)"
no_set_of $run
no_private_left "a batch cancelled by filter-cancel"

# A worker that dies (SIGKILL) loses the file in hand: the batch counts it, and
# the files nobody reported, as failed, and exits 1.
"$command" -j 1 -o killed "$kernel" big/a >killed.out 2>killed.err &
run=$!
i=0
while [ $i -lt 200 ] && [ -z "$(workers)" ]; do sleep 0.05; i=$((i + 1)); done
victim=$(workers)
[ -n "$victim" ] || fail "no worker started"
sleep 0.3
# shellcheck disable=SC2086
kill -KILL $victim
wait $run
got=$?
[ $got -eq 1 ] || fail "a batch that lost its worker exited $got, not 1: $(cat killed.err)"
grep -q "3 files: 0 done, 3 failed, 0 cancelled" killed.err || fail "lost files not failed: $(cat killed.err)"
grep -q "not reported: a worker ended before it finished them" killed.err || fail "no reason: $(cat killed.err)"
# A killed process leaves its set: remove the worker's own.
for p in $victim; do
  "$cancel" --list | awk -v p="$p" '$3 == p { print $1 }' | while read -r id; do ipcrm -s "$id"; done
done
no_private_left "a batch that lost its worker"

# A batch under SIGTERM, once its workers run.
"$command" -j 2 -o batch "$kernel" big/a >batch.out 2>batch.err &
run=$!
i=0
while [ $i -lt 200 ] && [ "$(workers | wc -l)" -lt 2 ]; do sleep 0.05; i=$((i + 1)); done
started=$(workers)
[ -n "$started" ] || fail "no worker started"
sleep 0.5
kill -TERM $run
wait $run
got=$?
[ $got -eq 143 ] || fail "a batch under SIGTERM exited $got, not 143: $(cat batch.err)"
grep -q "cancelled" batch.err || fail "the summary names no cancelled file: $(cat batch.err)"
left=$(workers)
[ -z "$left" ] || fail "workers outlived the batch: $left"
[ "$(ls batch 2>/dev/null | wc -l)" -lt 3 ] || fail "every file of the stopped batch was written"
# shellcheck disable=SC2086
no_set_of $run $started
no_private_left "a batch under SIGTERM"

# Under stock lua5.1, SIGTERM ends the batch's process at once: the shell that
# runs its workers removes the private folder once they are gone.
if [ "$modules" != - ] && command -v lua5.1 >/dev/null 2>&1; then
  LUA_PATH="$modules/?.lua;;" LUA_CPATH="$modules/?.so;;" lua5.1 "$modules/filter-image.lua" -j 1 -o stock "$kernel" big/a \
    >stock.out 2>stock.err &
  run=$!
  i=0
  while [ $i -lt 200 ] && [ -z "$(workers)" ]; do sleep 0.05; i=$((i + 1)); done
  started=$(workers)
  [ -n "$started" ] || fail "no worker started under lua5.1"
  kill -TERM $run
  wait $run
  i=0
  while [ $i -lt 600 ] && ls "$TMPDIR" | grep -q '^filter-image\.'; do sleep 0.1; i=$((i + 1)); done
  no_private_left "a batch of lua5.1 under SIGTERM"
  # A process ended by a signal leaves its set: remove those of this batch.
  for p in $run $started; do
    "$cancel" --list | awk -v p="$p" '$3 == p { print $1 }' | while read -r id; do ipcrm -s "$id"; done
  done
fi
exit $status
