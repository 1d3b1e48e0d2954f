#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The fixed cost per Filter call, measured side by side for one or more built
# trees (say the tree before a change and after it), interleaved ROUNDS times
# and pinned to one core. Prints "tree name microseconds" lines, then the
# median of each (tree, name) over the rounds.
# Usage: bench/callcost/run.sh BUILD [BUILD...]   (configured and built trees)
# Environment: ROUNDS (default 5), BENCH_CPU (the core, default the last allowed).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rounds=${ROUNDS:-5}
cpu=${BENCH_CPU:-$(taskset -pc $$ | sed 's/.*: //; s/.*[,-]//')}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
declare -a trees
for build in "$@"; do
  build=$(cd "$build" && pwd)
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
  exe=$out/callcost-$(echo "$build" | tr / _)
  c++ -O2 -std=c++17 -I/usr/include/lua5.1 -I"$src/Source/Include" -I"$src/host/image/include" \
    -I"$src/host/rnlog/include" "$here/callcost.cpp" -o "$exe" -L"$build/lib" \
    -Wl,-rpath,"$build/lib" -lfilter_plugin -lbitmapbuffer -lrnlog -llua5.1 -llog4cplus \
    -lboost_date_time -lpthread
  trees+=("$build|$exe")
done
cd "$out"  # the probes' key: a directory of this run alone
for ((r = 0; r < rounds; ++r)); do
  for t in "${trees[@]}"; do
    build=${t%%|*}
    LUA_CPATH="$build/lib/lua/?.so" taskset -c "$cpu" "${t#*|}" | grep -v '^registered' |
      sed "s|^|$build |" | tee -a results.txt
  done
done
echo "median over $rounds rounds (microseconds):"
sort -k1,1 -k2,2 -k3,3n results.txt | awk '
  { key = $1 " " $2; v[key, ++n[key]] = $3; if (!(key in seen)) { seen[key] = 1; order[++k] = key } }
  END { for (i = 1; i <= k; ++i) { key = order[i]; m = n[key]; print key, v[key, int((m + 1) / 2)] } }'
