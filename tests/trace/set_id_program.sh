#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A set-group-ID copy of skf-tool ignores the caller's KAVU_SKF_TRACE (and every other setting
# the library reads from the environment), while the same copy without the bit traces as asked.
# Needs root, to give the copy a group of its own; skipped otherwise.
set -euo pipefail
tool=$1
[ "$(id -u)" -eq 0 ] || { echo "needs root to make a set-group-ID program"; exit 77; }
getent group nogroup >/dev/null || { echo "no group nogroup"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$tool" "$dir/skf-tool"
chgrp nogroup "$dir/skf-tool"
chmod 0755 "$dir/skf-tool"

run() { KAVU_SKF_TRACE="$dir/$1.trace" "$dir/skf-tool" list >/dev/null 2>&1 || true; }

run plain
if [ ! -s "$dir/plain.trace" ]; then
  echo "FAIL: the plain copy wrote no trace; the check below would prove nothing"
  exit 1
fi
chmod g+s "$dir/skf-tool"
run set-gid
if [ -e "$dir/set-gid.trace" ]; then
  echo "FAIL: a set-group-ID program wrote its caller's trace file:"
  head -3 "$dir/set-gid.trace"
  exit 1
fi
echo "ok: traced when plain, nothing written when set-group-ID"
