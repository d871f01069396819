#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds a tool's man page with help2man from the built program's --help and --version, so that
# the page says what the program says. A COMMANDS section is added from the --help of every
# subcommand, nested ones included; the page is written as OUTPUT and OUTPUT.gz.
#   man-page.sh HELP2MAN PROGRAM NAME SECTION INCLUDE OUTPUT
set -eu
help2man=$1 program=$2 name=$3 section=$4 include=$5 output=$6
here=$(dirname "$0")
commands=$output.commands.h2m
export LC_ALL=C
# The page is built in instrumented builds too, where a leak report would fail the run.
export ASAN_OPTIONS=detect_leaks=0

# Subcommand names from the "Subcommands:" block of a --help text.
subcommands() {
  awk '/^Subcommands:$/ { inside = 1; next }
       inside && /^  [^ ]/ { print $1; next }
       inside { inside = 0 }'
}

# Appends the section of one command path (the words after the program) and of its children.
describe() {
  text=$("$program" "$@" --help)
  printf '%s\n' "$text" | awk -v name="$name" -v program="$program" -v words="$*" \
    -f "$here/subcommand-help.awk" >>"$commands"
  for child in $(printf '%s\n' "$text" | subcommands); do
    describe "$@" "$child"
  done
}

: >"$commands"
verbs=$("$program" --help | subcommands)
if [ -n "$verbs" ]; then
  echo "[COMMANDS]" >>"$commands"
  printf "%s\n" "Each command has its own \\fB\\-\\-help\\fR." >>"$commands"
  for verb in $verbs; do
    describe "$verb"
  done
fi

set -- --include="$include"
[ -s "$commands" ] && set -- "$@" --include="$commands"
"$help2man" --no-info --section="$section" "$@" --output="$output" "$program"
gzip -9 -n -c "$output" >"$output.gz"
