#!/bin/sh
# Writes the man page tavolin(1) from the program's own --help, so that the
# two never disagree:  manpage.sh BINARY VERSION > tavolin.1
# The help's layout makes the page: the "Usage:" lines are the synopsis, the
# paragraph after them the name line and the description, "Heading:" lines
# the sections, "  TERM  text" lines (text going on in deeper-indented
# lines) the entries, and a line "  TERM" followed by deeper-indented lines
# an entry whose text starts on the next line.
set -eu
binary=$1
version=$2
"$binary" --help | awk -v version="$version" '
function esc(s) {
  gsub(/\\/, "\\e", s)
  gsub(/-/, "\\-", s)
  if (s ~ /^[.\047]/) s = "\\&" s
  return s
}
function flush() {
  if (term != "") { print ".TP"; print ".B " esc(term); term = "" }
  if (text != "") { print esc(text); text = "" }
}
{ line[++n] = $0 }
END {
  print ".TH TAVOLIN 1 \"\" \"Tavolin " version "\" \"User Commands\""
  i = 1
  for (; i <= n && line[i] != ""; i++) {
    l = line[i]
    if (l ~ /^ *(Usage: *)?tavolin/) { sub(/^ *(Usage: *)?tavolin */, "", l); syn[++nsyn] = l }
    else { sub(/^ +/, "", l); syn[nsyn] = syn[nsyn] " " l }
  }
  for (i++; i <= n && line[i] != ""; i++) summary = summary (summary == "" ? "" : " ") line[i]
  name = summary; sub(/\.$/, "", name)
  print ".SH NAME"; print "tavolin \\- " esc(tolower(substr(name, 1, 1)) substr(name, 2))
  print ".SH SYNOPSIS"
  for (k = 1; k <= nsyn; k++) { if (k > 1) print ".br"; print ".B tavolin"; if (syn[k] != "") print esc(syn[k]) }
  print ".SH DESCRIPTION"; print esc(summary)
  for (i++; i <= n; i++) {
    l = line[i]
    if (l ~ /^[A-Z][^:]*:$/) { flush(); sub(/:$/, "", l); print ".SH " toupper(l); continue }
    if (l == "") { flush(); print ".PP"; continue }
    if (l ~ /^  [^ ]/ && l ~ /[^ ]  +[^ ]/) {
      flush(); sub(/^  /, "", l); split(l, parts, /  +/)
      term = parts[1]; text = substr(l, length(parts[1]) + 1); sub(/^ +/, "", text); continue
    }
    if (l ~ /^  [^ ]/ && line[i + 1] ~ /^    /) { flush(); term = substr(l, 3); continue }
    sub(/^ +/, "", l); text = text (text == "" ? "" : " ") l
  }
  flush()
}
'
