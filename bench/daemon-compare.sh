#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Commands per second through the software token's daemon, another commit's code against this
# tree's, in one run: builds the library and kavu-softtoken of BASE (default: main) from a copy
# of that commit in a temporary folder, then runs this tree's bench_daemon_bench against each
# (the library loaded with dlopen, the daemon serving a store file), alternating, and prints
# the medians of a few rounds and their ratio. Run it from the tree under a private /dev/shm and /tmp when other
# programs use the library on the machine (its machine-wide mutex lives in /dev/shm).
#   bench/daemon-compare.sh [BASE] [BUILD]     (BUILD: this tree's build folder, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-main}
build=${2:-build}
jobs=${KAVU_JOBS:-4}
[ "$jobs" -gt 4 ] && jobs=4
rounds=${KAVU_BENCH_ROUNDS:-4}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "daemon-compare: building $base ($(git rev-parse --short "$base")) in $tmp"
mkdir -p "$tmp/src"
git archive "$base" | tar -x -C "$tmp/src"
cmake -S "$tmp/src" -B "$tmp/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVU_BUILD_TESTS=OFF \
  -DKAVU_BUILD_BENCH=OFF >/dev/null
cmake --build "$tmp/build" --target kavuskf kavu-softtoken -j "$jobs" >"$tmp/build.log" 2>&1 ||
  { tail -20 "$tmp/build.log"; exit 1; }
cmake --build "$build" --target bench_daemon_bench -j "$jobs" >/dev/null
base_lib=$(find "$tmp/build" -name 'libkavuskf.so' | head -1)
base_daemon=$(find "$tmp/build" -type f -name kavu-softtoken | head -1)

# Calls per second of each benchmark, one "name value" line each (a fresh daemon and store).
measure() {
  "$build/bench/bench_daemon_bench" --benchmark_min_time=1 --benchmark_format=json 2>/dev/null |
    awk '/"name":/ { name = $2; gsub(/[",]/, "", name); sub("/real_time", "", name) }
         /"calls\/s":/ { v = $2; sub(",", "", v); print name, v }'
}
# The median of each benchmark's values.
median() {
  sort -k1,1 -k2,2g "$1" | awk '{ v[$1] = v[$1] " " $2 }
    END { for (n in v) { k = split(substr(v[n], 2), a, " "); print n, a[int((k + 1) / 2)] } }' |
    sort
}
# Rounds alternate between the two builds, so that a change in the machine's load falls on both.
for round in $(seq "$rounds"); do
  KAVU_BENCH_LIBRARY="$base_lib" KAVU_BENCH_SOFTTOKEN="$base_daemon" measure >>"$tmp/base.all"
  measure >>"$tmp/this.all"
done
median "$tmp/base.all" >"$tmp/base.txt"
median "$tmp/this.all" >"$tmp/this.txt"

printf '%-24s %14s %14s %7s\n' "Benchmark" "$base calls/s" "this calls/s" "ratio"
join "$tmp/base.txt" "$tmp/this.txt" |
  awk -v OFS=' ' '{ printf "%-24s %14.0f %14.0f %6.2fx\n", $1, $2, $3, $3 / $2 }'
