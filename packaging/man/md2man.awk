# Converts one manual page written in a small Markdown subset into roff
# (man macros). Run: awk -v version=V -v date=D -f md2man.awk page.md
#
# The subset, all a page needs and nothing else:
#   # name(section) - summary      first line: the title and the NAME section
#   ## Heading                      a section (.SH, in capitals)
#   text lines                      a paragraph; a blank line ends it
#   term                            a tagged paragraph (.TP): the term on one
#   :   definition                  line, its text after ":   " on the next,
#       more definition             continued on lines indented by four
#   ```  ...  ```                   a literal block, shown as is (.nf)
# Inline: `literal` and **bold** are bold, *argument* is italic; a backslash
# before `, * or \ keeps that character as it is. Anything else is refused
# with the line's number, so a page never renders other than it reads.
function fail(at, msg) {
  printf "%s:%d: %s\n", FILENAME, at, msg > "/dev/stderr"
  failed = 1
  exit 1
}
# roff's form of one literal character.
function esc(c) {
  if (c == "\\") return "\\e"
  if (c == "-") return "\\-"
  return c
}
function literal(s,    out, i) {
  out = ""
  for (i = 1; i <= length(s); i++) out = out esc(substr(s, i, 1))
  return out
}
# A line that roff would read as a request keeps its text with \&.
function guard(s) {
  return s ~ /^[.']/ ? "\\&" s : s
}
function inline(s, at,    out, i, c, n, font, endq) {
  out = ""
  font = ""
  n = length(s)
  for (i = 1; i <= n; i++) {
    c = substr(s, i, 1)
    if (c == "\\" && i < n && index("`*\\", substr(s, i + 1, 1)) > 0) {
      out = out esc(substr(s, i + 1, 1))
      i++
    } else if (c == "`") {
      endq = index(substr(s, i + 1), "`")
      if (endq == 0) fail(at, "unclosed `")
      out = out "\\fB" literal(substr(s, i + 1, endq - 1)) "\\fP"
      i += endq
    } else if (substr(s, i, 2) == "**") {
      if (font == "I") fail(at, "** inside *")
      out = out (font == "B" ? "\\fP" : "\\fB")
      font = (font == "B" ? "" : "B")
      i++
    } else if (c == "*") {
      if (font == "B") fail(at, "* inside **")
      out = out (font == "I" ? "\\fP" : "\\fI")
      font = (font == "I" ? "" : "I")
    } else {
      out = out esc(c)
    }
  }
  if (font != "") fail(at, "unclosed * or **")
  return guard(out)
}
{ line[NR] = $0 }
END {
  if (failed) exit 1
  if (line[1] !~ /^# [A-Za-z0-9_.+-]+\([1-9][a-z]*\) - ./) fail(1, "the first line must be '# name(section) - summary'")
  head = substr(line[1], 3)
  name = substr(head, 1, index(head, "(") - 1)
  section = substr(head, index(head, "(") + 1)
  section = substr(section, 1, index(section, ")") - 1)
  summary = substr(head, index(head, ") - ") + 4)
  printf ".TH \"%s\" \"%s\" \"%s\" \"tavrik %s\" \"%s\"\n", toupper(name), section, date, version, manual
  print ".SH NAME"
  print literal(name) " \\- " inline(summary, 1)
  inpara = 0
  for (i = 2; i <= NR; i++) {
    l = line[i]
    if (l ~ /^```/) {
      print ".PP"
      print ".RS 4"
      print ".nf"
      for (i++; i <= NR && line[i] !~ /^```/; i++) print guard(literal(line[i]))
      if (i > NR) fail(i - 1, "unclosed ```")
      print ".fi"
      print ".RE"
      inpara = 0
    } else if (l ~ /^## ./) {
      print ".SH " toupper(substr(l, 4))
      inpara = 0
    } else if (l ~ /^#/) {
      fail(i, "only '## ' headings after the first line")
    } else if (l == "") {
      inpara = 0
    } else if (l ~ /^:   / || l ~ /^    /) {
      fail(i, "a definition or indented line without its term")
    } else if (!inpara && i < NR && line[i + 1] ~ /^:   ./) {
      print ".TP"
      print inline(l, i)
      print inline(substr(line[++i], 5), i)
      while (i < NR && line[i + 1] ~ /^    [^ ]/) print inline(substr(line[++i], 5), i)
    } else {
      if (!inpara) print ".PP"
      inpara = 1
      print inline(l, i)
    }
  }
}
