#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every source file starts with the licence's SPDX line: C and C++ sources and headers, CMake
# files, shell and awk scripts and their templates. The line is the first one, or the second
# after a #! line.
#   scripts/spdx.sh --check    lists the files without it; fails if there are any
#   scripts/spdx.sh --apply    adds it where it is missing
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
case "$mode" in
  --check | --apply) ;;
  *)
    echo "usage: scripts/spdx.sh --check | --apply" >&2
    exit 2
    ;;
esac
id="SPDX-License-Identifier: Apache-2.0"

# Tracked and new (not ignored) files; outside a git checkout, every file but the build trees.
files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard
  else
    find . -path './build*' -prune -o -path './.git' -prune -o -type f -print | sed 's|^\./||'
  fi
}

# The comment form of a file's language, or nothing for a file that is not a source file.
# The public C header and C files use /* */, which every C standard accepts.
style() {
  local base=${1##*/}
  base=${base%.in}
  case "$base" in
    *.c | skf.h) echo c ;;
    *.cpp | *.cc | *.h | *.hpp) echo cxx ;;
    CMakeLists.txt | *.cmake | *.sh | *.awk | *.pc) echo hash ;;
  esac
}

line_for() {
  case "$1" in
    c) echo "/* $id */" ;;
    cxx) echo "// $id" ;;
    hash) echo "# $id" ;;
  esac
}

has_line() {
  local first second
  { IFS= read -r first || true; IFS= read -r second || true; } <"$1"
  if [[ "$first" == "#!"* ]]; then first=$second; fi
  [[ "$first" == *"$id"* ]]
}

missing=0
while IFS= read -r file; do
  [ -f "$file" ] || continue
  kind=$(style "$file")
  [ -n "$kind" ] || continue
  has_line "$file" && continue
  if [ "$mode" = --check ]; then
    echo "$file: no '$id' line at the top" >&2
    missing=$((missing + 1))
    continue
  fi
  line=$(line_for "$kind")
  mode_bits=$(stat -c %a "$file")
  tmp=$(mktemp "$file.XXXXXX")
  if head -n 1 "$file" | grep -q '^#!'; then
    { head -n 1 "$file"; echo "$line"; tail -n +2 "$file"; } >"$tmp"
  else
    { echo "$line"; cat "$file"; } >"$tmp"
  fi
  chmod "$mode_bits" "$tmp"
  mv "$tmp" "$file"
  echo "added: $file"
done < <(files)

if [ "$mode" = --check ] && [ "$missing" -ne 0 ]; then
  echo "$missing file(s) lack the SPDX line; scripts/spdx.sh --apply adds it" >&2
  exit 1
fi
exit 0
