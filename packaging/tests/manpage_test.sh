#!/usr/bin/env bash
# manpage_test.sh PROGRAM MANPAGE [COMMAND...]: the manual page and the
# program's --help name the same options (every --word of one is in the other,
# the page read up to its FILES section)
# and each COMMAND, and the page is well-formed troff (man's own warnings).
set -euo pipefail
program=$1 page=$2
shift 2
name=$(basename "$program")
help=$("$program" --help)
# What the program takes: the page up to its FILES, EXAMPLES or SEE ALSO
# (which show other programs' command lines).
text=$(sed -n '/^\.SH \(FILES\|EXAMPLES\|SEE ALSO\)/q; s/\\-/-/g; p' "$page")
options() { grep -oE -- '--[a-z][a-z-]*' | sort -u; }
fail=0
while read -r o; do
  grep -qF -- "$o" <<<"$text" || { echo "$name --help has $o, $page does not"; fail=1; }
done < <(options <<<"$help")
while read -r o; do
  grep -qF -- "$o" <<<"$help" || { echo "$page has $o, $name --help does not"; fail=1; }
done < <(options <<<"$text")
for c in "$@"; do
  grep -qE "^\\.B[IR]? \"?$c\\b" <<<"$text" || { echo "$page has no entry for the command $c"; fail=1; }
  grep -qE "^  $c\\b" <<<"$help" || { echo "$name --help has no entry for the command $c"; fail=1; }
done
if command -v man > /dev/null; then
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null || true)
  [ -z "$warnings" ] || { echo "$page: $warnings"; fail=1; }
fi
[ $fail -eq 0 ] && echo "$page and $name --help name the same options ($(options <<<"$help" | tr '\n' ' '))"
exit $fail
