#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The demo on a fresh Debian machine: installs what it needs (as root), configures, builds
# skf-tool and the software token, and runs `skf-tool demo` against an embedded software token.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KAVU_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=${KAVU_DEMO_BUILD_DIR:-build-demo}

scripts/install-deps.sh

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVU_BUILD_TESTS=OFF \
  -DKAVU_BUILD_BENCH=OFF -DKAVU_BUILD_TOOLS=ON
cmake --build "$build" -j "$jobs" --target skf-tool kavu-softtoken
exec "$build/tools/skf-tool/skf-tool" demo
