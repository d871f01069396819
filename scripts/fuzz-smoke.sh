#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A short run of every libFuzzer target: a build folder of its own with clang, everything
# instrumented (-fsanitize=fuzzer-no-link,address), each target started from its committed
# seeds (fuzz/corpus/<target>, copied into the build's working corpus so that the committed
# ones stay as they are) for a few seconds, two targets at a time. Skips with a message when
# clang or its fuzzer runtime is missing. About 3 CPU-minutes with the build on 2 cores.
# Longer runs with coverage: scripts/fuzz-campaign.sh. Settings:
#   KAVU_FUZZ_SECONDS (5), KAVU_FUZZ_RUNS (-1: no limit), KAVU_FUZZ_PARALLEL (2),
#   KAVU_FUZZ_BUILD_DIR (build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KAVU_FUZZ_BUILD_DIR:-build-fuzz}
runs=${KAVU_FUZZ_RUNS:--1}
seconds=${KAVU_FUZZ_SECONDS:-5}
parallel=${KAVU_FUZZ_PARALLEL:-2}
jobs=${KAVU_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 4 ] && jobs=4

cc=${KAVU_FUZZ_CC:-clang}
cxx=${KAVU_FUZZ_CXX:-clang++}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz-smoke: $cxx not found, skipping the fuzz run (install clang and libclang-rt-14-dev)"
  exit 0
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  >"$probe/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer,address "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
  echo "fuzz-smoke: $cxx cannot build fuzzers, skipping the fuzz run (install libclang-rt-14-dev)"
  exit 0
fi

# Line tables are all a stack trace needs, and cost a fraction of full debug information to
# build.
flags="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DKAVU_BUILD_FUZZ=ON -DKAVU_BUILD_TESTS=OFF -DKAVU_BUILD_BENCH=OFF >/dev/null

status=0
built=()
for source in fuzz/*_fuzzer.cpp; do
  name=$(basename "$source" .cpp)
  # One target at a time, so that one that does not build leaves the others their run.
  if ! cmake --build "$build" --target "$name" -j "$jobs" >"$build/$name.build.log" 2>&1; then
    echo "fuzz-smoke: $name does not build; see $build/$name.build.log" >&2
    grep -m 5 "error" "$build/$name.build.log" >&2 || true
    status=1
    continue
  fi
  built+=("$name")
done

# Runs one target from a fresh copy of its seeds; the outcome goes to $build/$name.status.
run_one() {
  local name=$1 corpus="$build/corpus/$1"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$name" ]; then cp fuzz/corpus/"$name"/* "$corpus"/; fi
  if ASAN_OPTIONS=detect_leaks=1 "$build/fuzz/$name" -runs="$runs" -max_total_time="$seconds" \
      -max_len=8192 -timeout=30 -print_final_stats=1 -artifact_prefix="$build/$name-" \
      "$corpus" >"$build/$name.log" 2>&1; then
    echo ok >"$build/$name.status"
  else
    echo failed >"$build/$name.status"
  fi
}

running=0
for name in "${built[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

for name in "${built[@]}"; do
  runs_done=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/$name.log" |
    grep -o '[0-9]*$' || echo "?")
  if [ "$(cat "$build/$name.status" 2>/dev/null)" = ok ]; then
    echo "fuzz-smoke: $name: $runs_done inputs"
  else
    echo "fuzz-smoke: $name failed; see $build/$name.log and the crash input in $build/" >&2
    tail -n 40 "$build/$name.log" >&2
    status=1
  fi
done
exit $status
