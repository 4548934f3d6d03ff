#!/usr/bin/env bash
# jar_test.sh JAR LIBRARY VERSION SOURCE [windows-x86_64=DLL] [linux-aarch64=SO]
# fifolynx.jar carries the version, vendor, licence and module name in its
# manifest, the licence files, and the native libraries under
# native/<os>-<arch>/: the Linux ones stripped (byte for byte the build's
# stripped copies, same build id as the built library, whose debug information
# lies apart under natives/debug/.build-id/), the DLL byte for byte with a
# VERSIONINFO resource.
set -euo pipefail
jar=$1 lib=$2 version=$3 source=$4
shift 4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
cmake -E tar xf "$jar"
fail=0
manifest=$(tr -d '\r' < META-INF/MANIFEST.MF)
for line in "Implementation-Version: $version" "Implementation-Title: fifolynx" \
            "Implementation-Vendor: The fifolynx authors" "Bundle-License: MIT" \
            "Automatic-Module-Name: io.github.fifolynx"; do
  grep -qx "$line" <<<"$manifest" || { echo "manifest without '$line'"; echo "$manifest"; fail=1; }
done
cmp META-INF/LICENSE "$source/LICENSE" || { echo "META-INF/LICENSE is not LICENSE"; fail=1; }
cmp META-INF/THIRD-PARTY.md "$source/THIRD-PARTY.md" || { echo "META-INF/THIRD-PARTY.md is not THIRD-PARTY.md"; fail=1; }
for f in libusb-1.0.copyright LGPL-2.1; do
  [ -s "META-INF/licenses/$f" ] || { echo "no META-INF/licenses/$f"; fail=1; }
done

build_id() { readelf -n "$1" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p'; }
# check_linux PLATFORM BUILT-LIBRARY: the jar's copy is the stripped one of that build.
check_linux() {
  local platform=$1 built=$2 carried=native/$1/libfifolynx.so natives id
  natives=$(dirname "$built")/natives
  [ -f "$carried" ] || { echo "no $carried"; fail=1; return; }
  cmp "$carried" "$natives/stripped/$(basename "$(readlink -f "$built")")" ||
    { echo "$carried is not the build's stripped copy"; fail=1; }
  if readelf -S "$carried" | grep -E '\.debug_info|\.symtab' >/dev/null; then
    echo "$carried still has debug information or a symbol table"; fail=1
  fi
  id=$(build_id "$carried")
  [ -n "$id" ] && [ "$id" = "$(build_id "$built")" ] || { echo "$carried: build id '$id' is not the library's"; fail=1; }
  local debug=$natives/debug/.build-id/${id:0:2}/${id:2}.debug
  readelf -S "$debug" 2>/dev/null | grep '\.debug_info' >/dev/null || { echo "no debug information at $debug"; fail=1; }
  echo "$platform: $(stat -c %s "$carried") bytes stripped, $(stat -c %s "$(readlink -f "$built")") built"
}
check_linux linux-x86_64 "$lib"

for extra in "$@"; do
  platform=${extra%%=*} file=${extra#*=}
  case $platform in
  linux-*) check_linux "$platform" "$file" ;;
  windows-x86_64)
    dll=$file
    cmp native/windows-x86_64/fifolynx.dll "$dll" || { echo "native/windows-x86_64/fifolynx.dll differs"; fail=1; }
    for f in gcc-mingw-w64.copyright mingw-w64.copyright; do
      [ -s "META-INF/licenses/$f" ] || { echo "no META-INF/licenses/$f beside the DLL"; fail=1; }
    done
    # VS_FIXEDFILEINFO's signature, and the version strings in UTF-16.
    hex=$(od -An -v -tx1 "$dll" | tr -d ' \n')
    utf16() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n' | sed 's/../&00/g'; }
    grep -q bd04effe <<<"$hex" || { echo "fifolynx.dll has no VS_FIXEDFILEINFO"; fail=1; }
    for s in FileVersion ProductVersion "$version" fifolynx.dll; do
      grep -q "$(utf16 "$s")" <<<"$hex" || { echo "fifolynx.dll: no '$s' in its version resource"; fail=1; }
    done
    ;;
  *) echo "unknown platform $platform"; fail=1 ;;
  esac
done
find native -type f | sort
exit $fail
