#!/usr/bin/env bash
# linux_check.sh READELF SYSTEM_LIBRARY PLATFORM=LIBRARY...
# The portable Linux libraries (linux-x86_64, linux-aarch64) as a system of
# the glibc 2.17 era would load them:
#   - the machine of their platform, stripped;
#   - NEEDED: libusb-1.0.so.0 and parts of the C library only (no libstdc++,
#     no libgcc_s: libc++ is linked in);
#   - symbol versions: none above GLIBC_2.17, no GLIBCXX or CXXABI at all;
#   - exported: exactly the names the system build exports (FT_* and JNI),
#     no C++ name among them.
set -euo pipefail
readelf=$1 system=$2
shift 2
fail=0
bad() { echo "FAIL $*"; fail=1; }
exports() {
  "$readelf" --dyn-syms -W "$1" | awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $8 != "" {print $8}' |
    sed 's/@.*//' | sort -u
}
want=$(exports "$system")
[ -n "$want" ] || { echo "no exports read from $system"; exit 1; }
for arg in "$@"; do
  platform=${arg%%=*} lib=${arg#*=}
  [ -f "$lib" ] || { bad "$platform: $lib not built"; continue; }
  case $platform in
    linux-x86_64) machine="Advanced Micro Devices X86-64" ;;
    linux-aarch64) machine="AArch64" ;;
    *) bad "$platform: not a Linux platform"; continue ;;
  esac
  "$readelf" -h "$lib" | grep -q "Machine: *$machine" || bad "$platform: $lib is not $machine"
  "$readelf" -S -W "$lib" | grep -E '\.debug_info|\.symtab' >/dev/null && bad "$platform: not stripped"
  needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  for n in $needed; do
    case $n in libusb-1.0.so.0|libc.so.6|libpthread.so.0|libdl.so.2|libm.so.6|librt.so.1|ld-linux-*) ;;
      *) bad "$platform: needs $n" ;;
    esac
  done
  [[ " $needed" == *" libusb-1.0.so.0 "* ]] || bad "$platform: does not need libusb-1.0.so.0 ($needed)"
  # The versions it needs (.gnu.version_r), whichever library they are of.
  versions=$("$readelf" -V -W "$lib" | sed -n 's/.*Name: \([A-Za-z_]*[0-9][0-9.]*\) *Flags.*/\1/p' | sort -uV)
  highest=""
  for v in $versions; do
    case $v in
      GLIBC_[0-9]*)
        n=${v#GLIBC_}
        [ "$(printf '%s\n2.17\n' "$n" | sort -V | tail -1)" = "2.17" ] || bad "$platform: needs $v (above GLIBC_2.17)"
        highest=$v ;;
      *) bad "$platform: needs the symbol version $v" ;;
    esac
  done
  have=$(exports "$lib")
  if [ "$have" != "$want" ]; then
    bad "$platform: exports differ from the system build's:"
    diff <(echo "$want") <(echo "$have") | sed 's/^/    /' || true
  fi
  grep '^_Z' <<<"$have" >/dev/null && bad "$platform: exports C++ names"
  echo "$platform: NEEDED $needed; highest version $highest; $(wc -l <<<"$have") exports"
done
exit $fail
