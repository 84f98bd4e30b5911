#!/bin/sh
# md2man.awk on pages that use each construct of its Markdown subset, and on
# mistakes it must refuse (with the line's number) instead of writing a page
# that renders otherwise than it reads.
#   md2man_test.sh AWK md2man.awk
set -u
AWK=$1
SCRIPT=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

# converts: NAME INPUT EXPECTED-ROFF
converts() {
  printf '%s\n' "$2" >"$dir/page.md"
  printf '%s\n' "$3" >"$dir/expected"
  if ! "$AWK" -v version=V -v date=D -v manual=M -f "$SCRIPT" "$dir/page.md" >"$dir/out" 2>"$dir/err"; then
    echo "FAIL $1: refused: $(cat "$dir/err")"
    failures=$((failures + 1))
  elif ! diff -u "$dir/expected" "$dir/out" >"$dir/diff"; then
    echo "FAIL $1:"
    cat "$dir/diff"
    failures=$((failures + 1))
  fi
}

# refuses: NAME INPUT MESSAGE-PART
refuses() {
  printf '%s\n' "$2" >"$dir/page.md"
  if "$AWK" -v version=V -v date=D -v manual=M -f "$SCRIPT" "$dir/page.md" >"$dir/out" 2>"$dir/err"; then
    echo "FAIL $1: converted, expected a refusal with '$3'"
    failures=$((failures + 1))
  elif ! grep -qF "$3" "$dir/err"; then
    echo "FAIL $1: refused with '$(cat "$dir/err")', expected '$3'"
    failures=$((failures + 1))
  fi
}

converts "title, sections and the characters roff would misread" \
'# x-y(1) - does `a-b` things

## Options

.starts with a dot, a back\slash, *arg* and **bold**
'"'"'quote first, \`not code\` and 2 \* 3
second line of the paragraph' \
'.TH "X-Y" "1" "D" "tavrik V" "M"
.SH NAME
x\-y \- does \fBa\-b\fP things
.SH OPTIONS
.PP
\&.starts with a dot, a back\eslash, \fIarg\fP and \fBbold\fP
\&'"'"'quote first, `not code` and 2 * 3
second line of the paragraph'

converts "tagged paragraphs and a literal block" \
'# t(8) - s
`-f` *file*
:   read it
    from here
`-q`
:   quiet

```
.leading dot kept, \back-slash and *stars* literal
```' \
'.TH "T" "8" "D" "tavrik V" "M"
.SH NAME
t \- s
.TP
\fB\-f\fP \fIfile\fP
read it
from here
.TP
\fB\-q\fP
quiet
.PP
.RS 4
.nf
\&.leading dot kept, \eback\-slash and *stars* literal
.fi
.RE'

refuses "no title line" 'plain text' "the first line must be"
refuses "unclosed literal" '# t(1) - s

one `two
three' "page.md:3: unclosed \`"
refuses "unclosed emphasis" '# t(1) - s
*open' "page.md:2: unclosed * or **"
refuses "unclosed block" '# t(1) - s
```
text' "unclosed \`\`\`"
refuses "definition without its term" '# t(1) - s

:   orphan' "page.md:3: a definition or indented line without its term"
refuses "deeper heading" '# t(1) - s
### Deeper' "page.md:2: only '## ' headings"

[ $failures -eq 0 ] || exit 1
echo "md2man: all cases passed"
