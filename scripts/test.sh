#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole test suite on a fresh Debian machine: installs what it needs (as root), configures,
# builds and runs every test: the suite, the library against a real kernel in a QEMU guest, the
# suite again under ASan and UBSan, a short fuzz run, and the Windows DLL with its tests under
# Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KAVU_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=${KAVU_BUILD_DIR:-build}

# Runs one stage of the suite and says how long it took.
stage() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "test.sh: $name took $((SECONDS - start)) s"
}

stage install-deps scripts/install-deps.sh

# Line tables only (-g1): enough for a failure's backtrace, and a quarter less compile than
# the full debug information of a RelWithDebInfo build for users.
ci_flags="-O2 -g1 -DNDEBUG"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$ci_flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$ci_flags"
stage build cmake --build "$build" -j "$jobs"
stage ctest ctest --test-dir "$build" --output-on-failure -j "$jobs"
stage guest env KAVU_BUILD_DIR="$build" scripts/test-guest.sh
stage sanitizers scripts/test-sanitizers.sh
stage fuzz scripts/fuzz-smoke.sh
stage windows scripts/test-windows.sh
