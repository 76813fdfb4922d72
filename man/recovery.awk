# Turns the manual's section "Recovery by hand" into the man page's RECOVERY section, so that
# the operator reads the same states and the same advice wherever he looks: its paragraphs as
# paragraphs, and each row of its table as a tagged paragraph, the location as the tag and each
# column as "heading: cell". Fails when there is no such section or it has no table.
# Usage: awk -f man/recovery.awk docs/manual.md

# A Markdown text as roff: `code` in bold, a file name in italics, neither of them hyphenated
# or broken across lines, backslashes escaped, and a line that would begin with a control
# character made plain.
function roff(text,    out, start, code) {
  gsub(/\\/, "\\e", text)
  out = ""
  while (match(text, /`[^`]*`/)) {
    code = substr(text, RSTART + 1, RLENGTH - 2)
    gsub(/-/, "\\-", code)
    gsub(/ /, "\\ ", code)
    out = out substr(text, 1, RSTART - 1) (code ~ /^DURADUD\./ ? "\\fI" : "\\fB") "\\%" code "\\fR"
    text = substr(text, RSTART + RLENGTH)
  }
  out = whole_words(out text)
  if (out ~ /^[.']/) out = "\\&" out
  return out
}

# Moves the mark that keeps a word from being hyphenated to the start of its word: inside a
# word, as in "(`mv ...`", it is a place where the word may be hyphenated. Words are separated
# by spaces that may break, not by the unbreakable spaces of code.
function whole_words(text,    count, words, i, word, out) {
  gsub(/\\ /, "\001", text)
  count = split(text, words, / /)
  out = ""
  for (i = 1; i <= count; ++i) {
    word = words[i]
    if (index(word, "\\%") > 1) {
      gsub(/\\%/, "", word)
      word = "\\%" word
    }
    out = out (i > 1 ? " " : "") word
  }
  gsub(/\001/, "\\ ", out)
  return out
}

function cells(line, into,    count, i, n, raw) {
  n = split(line, raw, "|")
  count = 0
  for (i = 2; i < n; ++i) {
    gsub(/^ +| +$/, "", raw[i])
    into[++count] = raw[i]
  }
  return count
}

$0 == "## Recovery by hand" { inside = 1; next }
inside && /^## / { exit }
!inside { next }

/^\|/ {
  if (!columns) { columns = cells($0, heading); next }
  if ($0 ~ /^\|[-| ]+\|$/) next
  cells($0, cell)
  print ".TP"
  print roff(cell[1])
  for (i = 2; i <= columns; ++i) {
    if (i > 2) print ".br"
    print roff(heading[i] ": " cell[i])
  }
  ++rows
  paragraph = 0
  next
}
/^$/ { paragraph = 0; next }
{
  if (!paragraph) print ".PP"
  paragraph = 1
  print roff($0)
}

END {
  if (!rows) {
    print "recovery.awk: no table under \"## Recovery by hand\"" > "/dev/stderr"
    exit 1
  }
}
