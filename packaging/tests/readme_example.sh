#!/usr/bin/env bash
# readme_example.sh README EXAMPLE: the C example in the README (the code block
# after the line that names EXAMPLE's path) is EXAMPLE verbatim, so that the
# program the README shows is the one the tests build and run and the -dev
# package installs.
set -euo pipefail
readme=$1 example=$2
name=packaging/tests/consumer/$(basename "$example")
shown=$(awk -v name="$name" '
  found == 0 && index($0, "<!-- " name) == 1 { found = 1; next }
  found == 1 && /^```c$/ { found = 2; next }
  found == 2 && /^```$/ { exit }
  found == 2 { print }' "$readme")
[ -n "$shown" ] || { echo "the README shows no code block after <!-- $name"; exit 1; }
if ! diff -u <(printf '%s\n' "$shown") "$example"; then
  echo "the README's example differs from $name (above): copy the file into the README"
  exit 1
fi
echo "the README shows $name verbatim"
