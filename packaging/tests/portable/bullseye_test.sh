#!/usr/bin/env bash
# bullseye_test.sh SOURCE WORK JAR LIBRARY
# An old system loads the portable natives: in a Debian 11 root (glibc 2.31,
# its own openjdk-17 and libusb 1.0.24; a debootstrap minbase cached as
# WORK/cache/*.tar.zst)
#   1. a Java program with nothing but JAR on the class path (and an empty
#      java.library.path) loads the library the jar carries, byte for byte
#      LIBRARY, and lists 0 devices without an error;
#   2. a C program built there with that root's gcc against the FT_* header
#      links LIBRARY and calls FT_GetLibraryVersion, which reports the version
#      of the root's own libusb.
# Needs root (debootstrap, chroot, mount) and the Debian mirror of the host's
# apt sources: otherwise, or when the mirror cannot be reached, it reports
# itself skipped (77).
set -uo pipefail
source=$1 work=$2 jar=$3 lib=$4
SKIP=77
SUITE=bullseye
PACKAGES=openjdk-17-jdk-headless,libusb-1.0-0,gcc,libc6-dev
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (debootstrap, chroot, mount)"; exit $SKIP; }
command -v debootstrap >/dev/null || { echo "skipped: no debootstrap (scripts/install-deps.sh installs it)"; exit $SKIP; }
# The host's Debian mirror (that of its own release) serves the older one too.
mirror=$(apt-get indextargets --format '$(SITE) $(RELEASE) $(ORIGIN)' 2>/dev/null |
  awk '$3 == "Debian" && $2 !~ /-security$/ { print $1; exit }')
[ -n "$mirror" ] || { echo "skipped: the host's apt sources name no Debian mirror"; exit $SKIP; }
for f in "$jar" "$lib"; do [ -f "$f" ] || { echo "FAIL: $f not built"; exit 1; }; done

mkdir -p "$work/cache"
work=$(cd "$work" && pwd)
root=$work/root
mounts_under() { # deepest first
  awk -v d="$1" '{ p = $5; gsub(/\\040/, " ", p); if (p == d || index(p, d "/") == 1) print p }' /proc/self/mountinfo |
    sort -r
}
cleanup() {
  [ -d "$root" ] || return 0
  local m
  for m in $(mounts_under "$root"); do umount "$m" 2>/dev/null || umount -l "$m"; done
  [ -z "$(mounts_under "$root")" ] && rm -rf --one-file-system "$root"
}
trap cleanup EXIT
cleanup

key=$(printf '%s %s minbase %s v1\n' "$mirror" "$SUITE" "$PACKAGES" | sha1sum | cut -c1-12)
cache=$work/cache/$SUITE-minbase-$key.tar.zst
if [ ! -s "$cache" ]; then
  echo "== debootstrap $SUITE (minbase, $PACKAGES) -> $cache"
  rm -rf "$work/bootstrap"
  if ! debootstrap --variant=minbase --include="$PACKAGES" "$SUITE" "$work/bootstrap" "$mirror" \
       >"$work/debootstrap.log" 2>&1; then
    tail -5 "$work/debootstrap.log"; rm -rf "$work/bootstrap"
    if grep -qE 'Failed getting release file|Temporary failure resolving|Could not resolve|Connection (refused|timed out)|Network is unreachable' \
         "$work/debootstrap.log"; then
      echo "skipped: $mirror cannot be reached for $SUITE"; exit $SKIP
    fi
    echo "FAIL: debootstrap"; exit 1
  fi
  rm -rf "$work/bootstrap/var/cache/apt/archives/"*.deb "$work/bootstrap/var/lib/apt/lists/"*
  tar -C "$work/bootstrap" --numeric-owner -c -I 'zstd -T0 -3' -f "$cache.part" . && mv "$cache.part" "$cache"
  rm -rf "$work/bootstrap"
  [ -s "$cache" ] || { echo "FAIL: could not pack the root"; exit 1; }
fi
mkdir -p "$root"
tar -C "$root" --numeric-owner -x -I zstd -f "$cache" || { echo "FAIL: could not unpack $cache"; exit 1; }

mnt() { mount "$@" || { echo "FAIL: could not mount ${*: -1}"; exit 1; }; }
mnt -t proc proc "$root/proc"
mnt -t sysfs sysfs "$root/sys"
mnt --bind /dev "$root/dev"; mnt --make-private "$root/dev"
# /tmp a mount of its own: Java's file-store lookup needs one in a chroot.
mnt -t tmpfs -o mode=1777 tmpfs "$root/tmp"
t=$root/opt/fifolynx
mkdir -p "$t/lib" "$t/include" "$t/empty"
cp "$jar" "$t/fifolynx.jar"
cp "$source/bridge/tests/java/jar-only/JarOnly.java" "$t/"
cp "$lib" "$t/lib/libfifolynx.so.1.0.0"
ln -s libfifolynx.so.1.0.0 "$t/lib/libfifolynx.so.1"
ln -s libfifolynx.so.1 "$t/lib/libfifolynx.so"
cp "$source"/include/fifolynx/*.h "$t/include/"
cat >"$t/version.c" <<'C'
#include "d3er_api.h"

#include <stdio.h>

int main(void) {
    uint32_t version = 0;
    FT_STATUS status = FT_GetLibraryVersion(&version);
    printf("FT_GetLibraryVersion: status %d, version 0x%08x\n", (int)status, (unsigned)version);
    return status == FT_OK ? 0 : 1;
}
C

in_root() { # command line, run by bash inside the root with a clean environment
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 XDG_CACHE_HOME=/tmp/cache \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "cd /tmp && $1" </dev/null
}
fails=()
check() { # name command-line [extended regular expression a line of its output must match]
  local name=$1 cmd=$2 want=${3:-} out rc
  out=$(in_root "$cmd" 2>&1); rc=$?
  printf '%s\n' "$out" | sed "s/^/$name: /"
  if [ $rc -ne 0 ]; then fails+=("$name: exit $rc"); return 1; fi
  if [ -n "$want" ] && ! grep -qE "$want" <<<"$out"; then fails+=("$name: no line matching '$want'"); return 1; fi
  echo "$name: ok"
}

check system 'ldd --version | head -1; java -version 2>&1 | head -1; dpkg-query -W libusb-1.0-0' 'GLIBC 2\.31'
libusb=$(in_root "dpkg-query -W -f='\${Version}' libusb-1.0-0" | sed 's/^[0-9]*://; s/-.*//')
IFS=. read -r a b c <<<"$libusb"
want_version=$(printf '0x%02x%02x%04x' "$a" "$b" "$c")
check java 'java -Djava.library.path=/opt/fifolynx/empty -cp /opt/fifolynx/fifolynx.jar /opt/fifolynx/JarOnly.java list' \
  '^devices=0$'
# The copy it loaded is the portable library, extracted from the jar.
check java-library 'f=$(find /tmp/cache/fifolynx -name libfifolynx.so); echo "$f"; cmp "$f" /opt/fifolynx/lib/libfifolynx.so.1.0.0' \
  '^/tmp/cache/fifolynx/[0-9a-f]{64}/libfifolynx.so$'
check c-build 'gcc -Wall -Wextra -Werror -I/opt/fifolynx/include -o /tmp/version /opt/fifolynx/version.c -L/opt/fifolynx/lib -lfifolynx &&
  LD_LIBRARY_PATH=/opt/fifolynx/lib ldd /tmp/version' '^\s*libfifolynx\.so\.1 => /opt/fifolynx/lib/libfifolynx\.so\.1 '
check c-run 'LD_LIBRARY_PATH=/opt/fifolynx/lib /tmp/version' "^FT_GetLibraryVersion: status 0, version $want_version\$"

if ((${#fails[@]})); then
  printf 'FAIL: %s\n' "${fails[@]}"
  exit 1
fi
echo "bullseye: the portable library loads from the jar and links there (libusb $libusb)"
