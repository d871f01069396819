#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The man pages of installed-files.txt, as built, render without a warning from man and groff,
# carry the release, and list every command the programs' --help names.
#   man_test.sh MAN_DIR VERSION SKF_TOOL KAVU_SOFTTOKEN
source "$(dirname "$0")/common.sh"
man_dir=$1 version=$2
declare -A program=([skf-tool]=$3 [kavu-softtoken]=$4)
libdir= config=

# Every page of the list.
for page in $(expected_files | sed -n 's|^share/man/man./\(.*\)\.gz$|\1|p'); do
  file=$man_dir/$page.gz
  if [ ! -f "$file" ]; then
    fail "no $page.gz"
    continue
  fi
  warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
  text=$(MANWIDTH=80 man -l "$file" 2>/dev/null)
  grep -q "kavu-skf $version" <<<"$text" || fail "$page does not name kavu-skf $version"
  name=${page%.*}
  if [ -n "${program[$name]:-}" ]; then
    for verb in $("${program[$name]}" --help |
                  awk '/^Subcommands:$/ { s = 1; next } s && /^  [^ ]/ { print $1; next } s { s = 0 }'); do
      grep -qE "^   $name $verb\$" <<<"$text" || fail "$page has no section for '$name $verb'"
    done
  fi
done
finish
