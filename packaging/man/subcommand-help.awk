# SPDX-License-Identifier: Apache-2.0
# Turns the --help text of one CLI11 subcommand into a man page subsection: its description,
# usage, positionals and options (without --help). Subcommand lists are left out: each child
# has a subsection of its own. The footer shared with the main page is left out too.
#   awk -v name=NAME -v program=PATH -v words="VERB ..." -f subcommand-help.awk
function roff(s) {
  gsub(/\\/, "\\e", s)
  gsub(/-/, "\\-", s)
  return s
}
# "-d,--device TEXT Excludes: ..." -> the option names in bold, the rest as it is.
function term(s,    head, rest, names, n, i, out) {
  head = s; rest = ""
  if (match(s, / /)) { head = substr(s, 1, RSTART - 1); rest = substr(s, RSTART) }
  n = split(head, names, ",")
  out = ""
  for (i = 1; i <= n; i++) out = out (i > 1 ? ", " : "") "\\fB" roff(names[i]) "\\fR"
  return out roff(rest)
}
function flush() {
  if (entry != "" && entry !~ /^-h,--help/) {
    print ".TP"
    print term(entry)
    if (desc != "") print roff(desc)
  }
  entry = ""; desc = ""
}
BEGIN { printf ".SS \"%s %s\"\n", name, words; state = "description" }
state == "description" && /^Usage: / {
  sub(/^Usage: /, "")
  if (index($0, program) == 1) $0 = name substr($0, length(program) + 1)
  print ".PP"
  print "\\fBUsage:\\fR " roff($0)
  state = "body"; next
}
state == "description" { if ($0 != "") print "\\&" roff($0); next }
state == "footer" { next }
/^(Positionals|Options):$/ { flush(); state = "list"; next }
/^Subcommands:$/ { flush(); state = "skip"; next }
/^$/ { flush(); if (state != "body") state = "gap"; next }
state == "skip" { next }
state == "list" && /^  [^ ]/ {
  flush()
  line = substr($0, 3)
  if (match(line, /   +/)) {
    entry = substr(line, 1, RSTART - 1); desc = substr(line, RSTART + RLENGTH)
  } else {
    entry = line
  }
  next
}
state == "list" && /^   +/ { sub(/^ +/, ""); desc = desc (desc != "" ? " " : "") $0; next }
state == "gap" { state = "footer"; next }
END { flush() }
