#!/usr/bin/env bash
# aarch64_test.sh library QEMU CHECK LIBRARY
# aarch64_test.sh emulated QEMU CHECK LIBRARY EMULATE UMOCKDEV_ARM64_DIR
# The aarch64 libfifolynx.so under qemu-user (qemu-aarch64-static, with
# Debian's arm64 libraries from multiarch):
#   library   the stripped library fifolynx.jar carries is an aarch64 ELF
#             object that links only libusb, libstdc++ and the C library
#             (the portable one: libusb and the C library's parts), and
#             ft_check (packaging/tests/cross/ft_check.c) runs its no-device
#             checks with it;
#   emulated  ft_check opens and loops 64 KiB through an FT601 of
#             fifolynx-emulate (an x86_64 process): the aarch64 process talks
#             to it through umockdev's arm64 preload, which speaks the same
#             socket protocol as the x86_64 one of the same umockdev version.
#             Skipped (77) when that preload is not there.
set -euo pipefail
mode=$1 qemu=$2 check=$3 lib=$4
fail() { echo "aarch64_test: $*"; exit 1; }

[ -x "$check" ] || fail "$check not built"
libdir=$(mktemp -d)
trap 'rm -rf "$libdir"' EXIT
# The program finds the library through its RUNPATH (its build tree); run it
# with the stripped copy the jar carries instead.
cp "$lib" "$libdir/libfifolynx.so.1"

case $mode in
library)
  file -L "$lib" | grep "ELF 64-bit LSB shared object, ARM aarch64" >/dev/null || fail "$lib is no aarch64 library: $(file -L "$lib")"
  readelf -S "$lib" | grep "\.debug_info" >/dev/null && fail "$lib still carries debug information"
  needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  echo "NEEDED: $needed"
  for n in $needed; do
    case $n in libusb-1.0.so.0|libstdc++.so.6|libm.so.6|libgcc_s.so.1|libc.so.6|libpthread.so.0|libdl.so.2|ld-linux-aarch64.so.1) ;;
      *) fail "unexpected dependency $n" ;;
    esac
  done
  LD_LIBRARY_PATH= "$qemu" -E LD_LIBRARY_PATH="$libdir" "$check" none
  ;;
emulated)
  emulate=$5 dir=$6
  preload=$dir/usr/lib/aarch64-linux-gnu/libumockdev-preload.so.0
  if [ ! -e "$preload" ]; then
    echo "aarch64_test: no arm64 umockdev preload at $preload: scripts/install-deps.sh unpacks Debian's"
    echo "umockdev:arm64 there (the package itself cannot be installed beside umockdev:amd64)"
    exit 77
  fi
  want=$(dpkg-query -W -f='${Version}' umockdev 2>/dev/null || true)
  have=$(cat "$dir/version" 2>/dev/null || true)
  if [ "$want" != "$have" ]; then
    echo "aarch64_test: the arm64 preload is umockdev $have, the emulator's umockdev is $want: run scripts/install-deps.sh"
    exit 77
  fi
  # fifolynx-emulate exports its own (x86_64) preload; the aarch64 process
  # gets the arm64 one in its place.
  "$emulate" --device ft601 -- "$qemu" -E LD_PRELOAD="$preload" -E LD_LIBRARY_PATH="$libdir" "$check" loopback
  ;;
*) fail "unknown mode $mode" ;;
esac
