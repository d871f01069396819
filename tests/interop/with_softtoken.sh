#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# with_softtoken.sh SOFTTOKEN PROGRAM [ARGS...]
# Runs PROGRAM with a fresh software token (in memory, default keys) as the only drive the
# library finds: kavu-softtoken serves it on a private socket named by KAVU_SKF_DRIVES.
set -eu
softtoken=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/kavu-interop.XXXXXX")
"$softtoken" serve --socket "$dir/token.sock" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
tries=0
while [ ! -S "$dir/token.sock" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ]; then
    echo "with_softtoken.sh: the software token did not start" >&2
    exit 1
  fi
  sleep 0.05
done
KAVU_SKF_DRIVES="E=unix:$dir/token.sock" "$@"
