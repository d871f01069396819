# SPDX-License-Identifier: Apache-2.0
# Shared by the packaging tests: a scratch folder removed at exit, failure reports, and the
# expected files of installed-files.txt.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scratch=$(mktemp -d)
cleanups=()
at_exit() {
  local c
  for c in "${cleanups[@]}"; do eval "$c" || true; done
  rm -rf "$scratch"
}
trap at_exit EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

# expected_files [PACKAGE]: the listed paths (of one package, or all), sorted.
expected_files() {
  local package=${1:-}
  sed -e '/^#/d' -e '/^$/d' -e "s|\${libdir}|$libdir|g" -e "s|\${version}|$version|g" \
      -e "s|\${config}|$config|g" "$here/installed-files.txt" |
    awk -v p="$package" 'p == "" || $1 == p { print $2 }' | sort
}

# packages: the package names of the list, in order of first appearance.
packages() {
  sed -e '/^#/d' -e '/^$/d' "$here/installed-files.txt" | awk '!seen[$1]++ { print $1 }'
}

# same_list WHAT EXPECTED ACTUAL: reports the differences of two sorted lists.
same_list() {
  local what=$1
  if [ "$2" != "$3" ]; then
    fail "$what differ from installed-files.txt (< expected, > found):"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
  fi
}
