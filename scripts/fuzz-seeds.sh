#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Writes the fuzz targets' seed corpora into fuzz/corpus/<target>/ with fuzz/seed_writer.cpp
# (sessions of the library against the software token, recorded in each target's input
# format). Files of the same names are replaced; others (regression inputs) stay. Uses the
# fuzz build folder of scripts/fuzz-smoke.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KAVU_FUZZ_BUILD_DIR:-build-fuzz}
jobs=${KAVU_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 4 ] && jobs=4
flags="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DKAVU_BUILD_FUZZ=ON -DKAVU_BUILD_TESTS=OFF -DKAVU_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_seed_writer -j "$jobs" >/dev/null
"$build/fuzz/fuzz_seed_writer" fuzz/corpus
