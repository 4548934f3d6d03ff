#!/usr/bin/env bash
# jar_test.sh JAR LIBRARY VERSION [DLL]: fifolynx.jar carries the version in
# its manifest and the native libraries under native/<os>-<arch>/, byte for
# byte those of the build; a DLL carries a VERSIONINFO resource.
set -euo pipefail
jar=$1 lib=$2 version=$3 dll=${4:-}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
cmake -E tar xf "$jar"
fail=0
tr -d '\r' < META-INF/MANIFEST.MF | grep -qx "Implementation-Version: $version" ||
  { echo "manifest without Implementation-Version: $version"; cat META-INF/MANIFEST.MF; fail=1; }
cmp native/linux-x86_64/libfifolynx.so "$lib" || { echo "native/linux-x86_64/libfifolynx.so differs"; fail=1; }
if [ -n "$dll" ]; then
  cmp native/windows-x86_64/fifolynx.dll "$dll" || { echo "native/windows-x86_64/fifolynx.dll differs"; fail=1; }
  # VS_FIXEDFILEINFO's signature, and the version strings in UTF-16.
  hex=$(od -An -v -tx1 "$dll" | tr -d ' \n')
  utf16() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n' | sed 's/../&00/g'; }
  grep -q bd04effe <<<"$hex" || { echo "fifolynx.dll has no VS_FIXEDFILEINFO"; fail=1; }
  for s in FileVersion ProductVersion "$version" fifolynx.dll; do
    grep -q "$(utf16 "$s")" <<<"$hex" || { echo "fifolynx.dll: no '$s' in its version resource"; fail=1; }
  done
fi
find native -type f | sort
exit $fail
