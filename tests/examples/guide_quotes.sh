#!/usr/bin/env bash
# Every code block of a guide that follows a line "From `FILE`:" must appear,
# line for line, in FILE (relative to the source folder): the guide quotes the
# examples and must not drift from them.
# usage: guide_quotes.sh SOURCE_DIR GUIDE
set -u
root=$1
guide=$2
awk -v root="$root" '
  function slurp(path,   text, line) {
    text = ""
    while ((getline line < path) > 0) text = text line "\n"
    close(path)
    return text
  }
  /^From `[^`]+`:$/ { file = $0; sub(/^From `/, "", file); sub(/`:$/, "", file); want = 1; next }
  want && /^```c$/ { inside = 1; block = ""; want = 0; next }
  inside && /^```$/ {
    inside = 0; ++quotes
    text = slurp(root "/" file)
    if (text == "") { print "guide quotes " file ", which cannot be read"; bad = 1 }
    else if (index(text, block) == 0) { print "guide quote " quotes " is not in " file ":\n" block; bad = 1 }
    next
  }
  inside { block = block $0 "\n"; next }
  want && NF { want = 0 }
  END {
    if (quotes == 0) { print "no quotes found in the guide"; exit 1 }
    if (!bad) print quotes " quotes match"
    exit bad
  }
' "$guide"
