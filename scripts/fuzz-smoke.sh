#!/usr/bin/env bash
# A short run of every libFuzzer target: a build folder of its own with clang, everything
# instrumented (-fsanitize=fuzzer-no-link,address), a few thousand inputs or ~20 seconds per
# target. Skips with a message when clang or its fuzzer runtime is missing. Longer runs:
#   KAVU_FUZZ_RUNS=-1 KAVU_FUZZ_SECONDS=3600 scripts/fuzz-smoke.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KAVU_FUZZ_BUILD_DIR:-build-fuzz}
runs=${KAVU_FUZZ_RUNS:-5000}
seconds=${KAVU_FUZZ_SECONDS:-20}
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

flags="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DKAVU_BUILD_FUZZ=ON -DKAVU_BUILD_TESTS=OFF -DKAVU_BUILD_BENCH=OFF >/dev/null
status=0
for source in fuzz/*_fuzzer.cpp; do
  name=$(basename "$source" .cpp)
  # One target at a time, so that one that does not build leaves the others their run.
  if ! cmake --build "$build" --target "$name" -j "$jobs" >"$build/$name.build.log" 2>&1; then
    echo "fuzz-smoke: $name does not build; see $build/$name.build.log" >&2
    grep -m 5 "error" "$build/$name.build.log" >&2 || true
    status=1
    continue
  fi
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  echo "fuzz-smoke: $name"
  if ! ASAN_OPTIONS=detect_leaks=1 "$build/fuzz/$name" -runs="$runs" -max_total_time="$seconds" \
      -max_len=4096 -print_final_stats=0 -artifact_prefix="$build/" "$corpus" \
      >"$build/$name.log" 2>&1; then
    echo "fuzz-smoke: $name failed; see $build/$name.log and the crash input in $build/" >&2
    tail -n 40 "$build/$name.log" >&2
    status=1
  fi
done
exit $status
