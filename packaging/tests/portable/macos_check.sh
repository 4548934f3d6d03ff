#!/usr/bin/env bash
# macos_check.sh LLVM_OBJDUMP READELF SYSTEM_LIBRARY TBD PLATFORM=DYLIB...
# The macOS libraries (macos-arm64, macos-x86_64), read with llvm-objdump's
# Mach-O view, since nothing here can load them:
#   - a 64-bit dylib of the platform's architecture, LC_BUILD_VERSION macOS
#     with minimum 11.0, and on arm64 an ad-hoc code signature (LC_CODE_SIGNATURE);
#   - install name @rpath/libfifolynx.dylib; rpaths /opt/homebrew/lib,
#     /usr/local/lib and @loader_path, in that order;
#   - dependencies exactly @rpath/libusb-1.0.0.dylib and libSystem, and every
#     function taken from libusb one that TBD lists;
#   - exported: exactly the names the Linux system build exports (FT_* and
#     JNI; Mach-O puts a '_' before each), no C++ name among them;
#   - no kernel-release lookup (uname): the queued-buffer cap is Linux's.
set -euo pipefail
objdump=$1 readelf=$2 system=$3 tbd=$4
shift 4
fail=0
bad() { echo "FAIL $*"; fail=1; }
want=$("$readelf" --dyn-syms -W "$system" |
  awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $8 != "" {print $8}' | sed 's/@.*//' | sort -u)
[ -n "$want" ] || { echo "no exports read from $system"; exit 1; }
for arg in "$@"; do
  platform=${arg%%=*} lib=${arg#*=}
  [ -f "$lib" ] || { bad "$platform: $lib not built"; continue; }
  case $platform in
    macos-arm64) cpu=ARM64 ;;
    macos-x86_64) cpu=X86_64 ;;
    *) bad "$platform: not a macOS platform"; continue ;;
  esac
  header=$("$objdump" --macho --private-header "$lib" | tail -1)
  read -r magic cputype _ _ filetype _ <<<"$header"
  [ "$magic $cputype $filetype" = "MH_MAGIC_64 $cpu DYLIB" ] || bad "$platform: header '$header', not a $cpu dylib"
  commands=$("$objdump" --macho --private-headers "$lib")
  # The fields of one kind of load command, one command a line.
  command() { awk -v c="$1" -v f="$2" '$1 == "cmd" {inside = ($2 == c)} inside && $1 == f {print $2}' <<<"$commands"; }
  [ "$(command LC_BUILD_VERSION platform)" = macos ] || bad "$platform: LC_BUILD_VERSION is not for macos"
  [ "$(command LC_BUILD_VERSION minos)" = 11.0 ] || bad "$platform: minimum macOS '$(command LC_BUILD_VERSION minos)', not 11.0"
  signature=$(command LC_CODE_SIGNATURE dataoff)
  if [ -n "$signature" ]; then
    # The signature's code directory (the super blob's first entry): its
    # flags, big-endian at +12, have CS_ADHOC (0x2): signed with no identity.
    be32() { od -An -v -tx1 -j "$1" -N 4 "$lib" | tr -d ' \n'; }
    [ "$(be32 "$signature")" = fade0cc0 ] || bad "$platform: no code signature super blob"
    directory=$((signature + 0x$(be32 $((signature + 16)))))
    [ "$(be32 "$directory")" = fade0c02 ] || bad "$platform: no code directory in the signature"
    (( 0x$(be32 $((directory + 12))) & 0x2 )) || bad "$platform: the signature is not ad hoc"
    signature="ad hoc"
  elif [ "$platform" = macos-arm64 ]; then
    bad "$platform: no LC_CODE_SIGNATURE"
  fi
  [ "$(command LC_ID_DYLIB name)" = "@rpath/libfifolynx.dylib" ] || bad "$platform: install name '$(command LC_ID_DYLIB name)'"
  rpaths=$(command LC_RPATH path | tr '\n' ' ')
  [ "$rpaths" = "/opt/homebrew/lib /usr/local/lib @loader_path " ] || bad "$platform: rpaths '$rpaths'"
  deps=$(command LC_LOAD_DYLIB name; command LC_LOAD_WEAK_DYLIB name; command LC_REEXPORT_DYLIB name)
  deps=$(sort <<<"$deps" | tr '\n' ' ')
  [ "$deps" = "/usr/lib/libSystem.B.dylib @rpath/libusb-1.0.0.dylib " ] || bad "$platform: depends on '$deps'"
  imports=$("$objdump" --macho --syms "$lib" | awk '$2 == "*UND*" {print $3}' | sort -u)
  for f in $(grep '^_libusb_' <<<"$imports"); do
    grep -qx "      - $f" "$tbd" || bad "$platform: imports $f, which $(basename "$tbd") does not list"
  done
  grep -qx "_uname" <<<"$imports" && bad "$platform: imports uname (the Linux kernel-release cap)"
  have=$("$objdump" --macho --exports-trie "$lib" | awk '$1 ~ /^0x/ {print $2}' | sed 's/^_//' | sort -u)
  if [ "$have" != "$want" ]; then
    bad "$platform: exports differ from the Linux build's:"
    diff <(echo "$want") <(echo "$have") | head -20 | sed 's/^/    /' || true
  fi
  grep '^_Z' <<<"$have" >/dev/null && bad "$platform: exports C++ names"
  echo "$platform: $cputype dylib, macOS $(command LC_BUILD_VERSION minos), signature ${signature:-none}," \
    "$(wc -l <<<"$have") exports, $(grep -c '^_libusb_' <<<"$imports") libusb functions"
done
exit $fail
