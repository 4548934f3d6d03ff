#!/usr/bin/env bash
# Checks that the USB access layer (vezari3do/library.hpp and library.cpp) is
# the one door to libusb: no libusb function is called anywhere else in the
# library or in what sits above and beside it.
#
#   check-libusb-door.sh [TREE]   TREE: a git checkout (default: this one)
#
# The rule.  Checked are the C and C++ sources that git lists under
# vezari3do/, bridge/ and windriver/, their tests/ folders excepted (tests,
# like the emulator, the benchmarks and the probe tool, talk to libusb
# directly on purpose).  A call is a libusb name directly followed by an
# opening parenthesis, the extended regex
#     \blibusb_[a-z0-9_]+[[:space:]]*\(
# on a line outside a comment (text after //, and lines that start with /*
# or * are not looked at).  Not calls, so allowed anywhere: libusb's types in
# declarations and signatures (libusb_transfer*, libusb_device_descriptor),
# its constants and macros (LIBUSB_TRANSFER_COMPLETED, LIBUSB_CALL), and what
# a completion callback reads from its own transfer (transfer->status,
# ->buffer, ->actual_length, ->user_data).
set -euo pipefail
tree=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$tree"
command -v git >/dev/null || { echo "libusb door: git not found: install the Debian package git"; exit 1; }

# Files that may call libusb.
allowed=(
  vezari3do/library.hpp
  vezari3do/library.cpp
)

listed=$(git ls-files -- 'vezari3do/*' 'bridge/*' 'windriver/*') ||
  { echo "libusb door: the sources are listed by git: run this in a git checkout"; exit 1; }
mapfile -t files < <(grep -E '\.(c|h|cpp|hpp)$' <<<"$listed" | grep -vE '^[^/]+/tests/' || true)
[ ${#files[@]} -gt 0 ] || { echo "libusb door: no sources found under vezari3do/, bridge/ or windriver/"; exit 1; }

bad=0
checked=0
for f in "${files[@]}"; do
  skip=0
  for a in "${allowed[@]}"; do [ "$f" = "$a" ] && skip=1; done
  [ $skip -eq 1 ] && continue
  checked=$((checked + 1))
  hits=$(sed -E -e 's#//.*$##' -e 's#^[[:space:]]*(/\*|\*).*$##' "$f" |
    grep -nE '\blibusb_[a-z0-9_]+[[:space:]]*\(' || true)
  if [ -n "$hits" ]; then
    sed "s#^#$f:#" <<<"$hits"
    bad=1
  fi
done
if [ $bad -ne 0 ]; then
  echo "libusb door: the lines above call libusb outside vezari3do/library.hpp/.cpp; add the operation to the USB access layer and call it there"
  exit 1
fi
echo "libusb door: $checked files call no libusb function (allowed: ${allowed[*]})"
