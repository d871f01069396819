#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The suite again on a build with AddressSanitizer and UndefinedBehaviorSanitizer: a read or
# write past a buffer, a use after free or undefined behaviour anywhere the tests reach fails
# the run, and so does memory left unreleased at the end of a test (LeakSanitizer; the relay
# pipe, kept for the life of the process by design, is named in scripts/lsan.supp). Tests
# labelled external (packaging and other outside programs on the built tree) run in the main
# pass only.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KAVU_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=${KAVU_SANITIZE_BUILD_DIR:-build-sanitize}
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

# Line tables (-g1) are all the sanitizers' reports need for file and line.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKAVU_BUILD_BENCH=OFF -DKAVU_BUILD_MANPAGES=OFF \
  -DCMAKE_C_FLAGS_DEBUG="-g1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build "$build" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 -LE external
