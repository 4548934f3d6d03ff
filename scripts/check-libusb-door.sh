#!/usr/bin/env bash
# Checks that the USB access layer (vezari3do/library.hpp and library.cpp) is
# the one door to libusb: above and beside it the library speaks its own
# words (usb_result, usb_completion, usb_device), so nothing else calls,
# includes or names libusb.
#
#   check-libusb-door.sh [TREE]   TREE: a git checkout (default: this one)
#
# Checked are the C and C++ sources that git lists under vezari3do/, bridge/
# and windriver/, their tests/ folders excepted (tests, like the emulator, the
# benchmarks and the probe tool, talk to libusb directly on purpose).  Three
# rules, each looking at the lines outside comments (text after //, and lines
# that start with /* or *) with the text of string literals taken out (log
# lines keep libusb's words, such as "libusb_bulk_transfer error:"):
#   - calls: a libusb name directly followed by an opening parenthesis,
#         \blibusb_[a-z0-9_]+[[:space:]]*\(
#     only in library.hpp/.cpp;
#   - includes: an #include of libusb.h (<libusb.h>, <libusb-1.0/libusb.h>,
#     "libusb.h"), and
#   - names: any libusb_ or LIBUSB_ identifier (types, constants, macros
#     such as LIBUSB_CALL), \b(libusb|LIBUSB)_[A-Za-z0-9_]*
#     only in library.hpp/.cpp and in device_checks.hpp/.cpp, which parse
#     libusb's descriptor structures.
set -euo pipefail
tree=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$tree"
command -v git >/dev/null || { echo "libusb door: git not found: install the Debian package git"; exit 1; }

# Files that may call libusb, and those that may include it and name its
# identifiers.
allowed=(
  vezari3do/library.hpp
  vezari3do/library.cpp
)
may_name=(
  "${allowed[@]}"
  vezari3do/device_checks.hpp
  vezari3do/device_checks.cpp
)

listed=$(git ls-files -- 'vezari3do/*' 'bridge/*' 'windriver/*') ||
  { echo "libusb door: the sources are listed by git: run this in a git checkout"; exit 1; }
mapfile -t files < <(grep -E '\.(c|h|cpp|hpp)$' <<<"$listed" | grep -vE '^[^/]+/tests/' || true)
[ ${#files[@]} -gt 0 ] || { echo "libusb door: no sources found under vezari3do/, bridge/ or windriver/"; exit 1; }

listed_in() {
  local f=$1
  shift
  for a in "$@"; do [ "$f" = "$a" ] && return 0; done
  return 1
}

# The lines that count: comments and the text of string literals removed.
code_of() {
  sed -E -e 's#"([^"\\]|\\.)*"#""#g' -e 's#//.*$##' -e 's#^[[:space:]]*(/\*|\*).*$##' "$1"
}

bad=0
checked=0
for f in "${files[@]}"; do
  listed_in "$f" "${allowed[@]}" && continue
  checked=$((checked + 1))
  # An include names its header in a string, so it is looked for first.
  includes=$(sed -E -e 's#//.*$##' "$f" | grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]*/)?libusb\.h[>"]' || true)
  code=$(code_of "$f")
  calls=$(grep -nE '\blibusb_[a-z0-9_]+[[:space:]]*\(' <<<"$code" || true)
  names=""
  if ! listed_in "$f" "${may_name[@]}"; then
    names=$(grep -nE '\b(libusb|LIBUSB)_[A-Za-z0-9_]*' <<<"$code" || true)
  else
    includes=""
  fi
  for kind in calls includes names; do
    hits=${!kind}
    if [ -n "$hits" ]; then
      sed "s#^#$f: $kind: line #" <<<"$hits"
      bad=1
    fi
  done
done
if [ $bad -ne 0 ]; then
  echo "libusb door: the lines above call, include or name libusb outside the USB access layer (vezari3do/library.hpp/.cpp; device_checks.* may name libusb's descriptor types); give the layer the operation, result or type in the library's own words and use that"
  exit 1
fi
echo "libusb door: $checked files checked; only ${allowed[*]} call libusb, and only ${may_name[*]} include it or name its identifiers"
