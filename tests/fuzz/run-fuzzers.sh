#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every fuzz target of a FILTER_FUZZ build for SECONDS each, side by side,
# on the committed seeds (tests/fuzz/corpus/<target>, only read) and a growing
# corpus of the build's own (BUILD/fuzz/<target>/corpus), each in a directory of
# its own (the cancellation key depends on it). Exits non-zero when a target
# found a crash, a leak or a failed property; the reproducer is left in
# BUILD/fuzz/<target>/artifacts/ and the log in BUILD/fuzz/<target>/log.
# Usage: run-fuzzers.sh BUILD SECONDS [TARGET...]
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD SECONDS [TARGET...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
shift 2
seeds=$(cd "$(dirname "$0")" && pwd)/corpus
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(filter_lua filter_engine image_load); fi

pids=()
for t in "${targets[@]}"; do
  exe=$build/bin/${t}_fuzzer
  if [ ! -x "$exe" ]; then
    echo "fuzz: $exe is missing (build the 'fuzzers' target of a FILTER_FUZZ build)" >&2
    exit 2
  fi
  run=$build/fuzz/$t
  mkdir -p "$run/corpus" "$run/artifacts" "$run/cwd"
  (
    cd "$run/cwd" &&
      exec "$exe" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=4096 \
        -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$run/artifacts/" \
        "$run/corpus" "$seeds/$t"
  ) >"$run/log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  run=$build/fuzz/$t
  if wait "${pids[$i]}"; then
    stats=$(grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$run/log" |
      sed 's/^stat:://' | tr '\n' ' ')
    corpus=$(find "$run/corpus" -type f | wc -l)
    echo "fuzz: $t: ${seconds}s, ${stats}corpus ${corpus} inputs"
  else
    failed=1
    echo "fuzz: $t FAILED; the end of its log ($run/log):" >&2
    tail -n 40 "$run/log" >&2
    ls "$run/artifacts" >&2
  fi
done
exit $failed
