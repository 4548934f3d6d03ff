#!/usr/bin/env bash
# jar_test.sh JAR LIBRARY VERSION SOURCE [windows-x86_64=DLL] [linux-aarch64=SO]
#             [PLATFORM=portable:FILE...]
# fifolynx.jar carries the version, vendor, licence and module name in its
# manifest, the licence files, and the native libraries under
# native/<os>-<arch>/, each platform listed in native/platforms and no other:
# the Linux ones stripped (byte for byte the build's stripped copies, same
# build id as the built library, whose debug information lies apart under
# natives/debug/.build-id/), the DLL byte for byte with a VERSIONINFO
# resource; the portable natives (cmake/portable_natives.cmake), when built,
# byte for byte in place of the build's own, with libc++'s licence.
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
platforms=()
[[ " $* " == *" linux-x86_64=portable:"* ]] || { check_linux linux-x86_64 "$lib"; platforms+=(linux-x86_64); }

for extra in "$@"; do
  platform=${extra%%=*} file=${extra#*=}
  platforms+=("$platform")
  if [[ $file == portable:* ]]; then
    file=${file#portable:}
    case $platform in windows-*) name=fifolynx.dll ;; macos-*) name=libfifolynx.dylib ;; *) name=libfifolynx.so ;; esac
    cmp "native/$platform/$name" "$file" || { echo "native/$platform/$name is not the portable $file"; fail=1; }
    if [[ $platform == linux-* ]]; then
      # Stripped, its debug information beside it under its build id.
      id=$(build_id "$file")
      debug=$(dirname "$file")/../debug/.build-id/${id:0:2}/${id:2}.debug
      [ -n "$id" ] && readelf -S "$debug" 2>/dev/null | grep '\.debug_info' >/dev/null ||
        { echo "$platform: no debug information for the portable library (build id '$id')"; fail=1; }
      if readelf -S "$file" | grep -E '\.debug_info|\.symtab' >/dev/null; then
        echo "$platform: the portable library still has debug information or a symbol table"; fail=1
      fi
    fi
    [ -s META-INF/licenses/llvm-libc++.LICENSE.TXT ] || { echo "no META-INF/licenses/llvm-libc++.LICENSE.TXT beside the portable natives"; fail=1; }
    echo "$platform: $(stat -c %s "$file") bytes, portable"
    continue
  fi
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
# The list the loader names on a platform the jar lacks, and the directories.
listed=$(sort native/platforms 2>/dev/null | tr '\n' ' ')
want=$(printf '%s\n' "${platforms[@]}" | sort | tr '\n' ' ')
[ "$listed" = "$want" ] || { echo "native/platforms lists '$listed', the jar should carry '$want'"; fail=1; }
dirs=$(find native -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort | tr '\n' ' ')
[ "$dirs" = "$want" ] || { echo "native/ holds '$dirs', not '$want'"; fail=1; }
find native -type f | sort
exit $fail
