#!/usr/bin/env bash
# debs_test.sh SOURCE WORK: builds the Debian packages (scripts/build-debs.sh
# into WORK/build) and installs them with apt into a fresh Debian 12 root (a
# debootstrap minbase, cached as WORK/cache/*.tar.zst), where nothing of the
# source tree is on the path.  There it
#   1. runs `fifolynx-probe list` under the installed fifolynx-emulate;
#   2. runs a Java program with only /usr/share/java/fifolynx.jar on the class
#      path, which loops a block through an emulated FT601;
#   3. builds the example of libfifolynx-dev with `pkg-config fifolynx` and
#      runs it against the emulated FT601;
#   4. checks the jars' places: /usr/share/java and Maven's repository layout
#      under /usr/share/maven-repo, each in its package, and runs a Java
#      program with fifolynx.jar and the emulator's client jar on the class
#      path under the emulator's defaults (one FT601 that loops back);
#   5. purges the packages and checks that nothing of them is left.
# Before that it checks the packages themselves: the debug information of
# libfifolynx.so.1 is in libfifolynx1-dbgsym under the build id that the
# library and the stripped copy inside fifolynx.jar share, no other package
# has a /usr/lib/debug tree, and dh_missing listed no installed file that no
# package takes.
# Needs root (debootstrap, chroot, mount): otherwise it reports itself skipped
# (77), as it does without debootstrap or without a Debian mirror in the host's
# apt sources.  FIFOLYNX_DEBS=DIR takes the packages from DIR instead of
# building them.
set -uo pipefail
source=$1 work=$2
SKIP=77
SUITE=bookworm
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (debootstrap, chroot, mount)"; exit $SKIP; }
command -v debootstrap >/dev/null || { echo "skipped: no debootstrap (scripts/install-deps.sh installs it)"; exit $SKIP; }
mirror=$(apt-get indextargets --format '$(SITE) $(RELEASE)' 2>/dev/null | awk -v s="$SUITE" '$2 == s { print $1; exit }')
[ -n "$mirror" ] || { echo "skipped: the host's apt sources name no $SUITE mirror"; exit $SKIP; }

mkdir -p "$work/cache/apt-archives/partial"
work=$(cd "$work" && pwd)
root=$work/root

# --- mounts of the root, and processes started in it ----------------------------------------------
mounts_under() { # deepest first
  awk -v d="$1" '{ p = $5; gsub(/\\040/, " ", p); if (p == d || index(p, d "/") == 1) print p }' /proc/self/mountinfo |
    sort -r
}
kill_rooted_in() { # the processes this test started inside the root (such as a daemon a package started)
  local sig p r pids
  for sig in TERM KILL; do
    pids=()
    for p in /proc/[0-9]*; do
      r=$(readlink "$p/root" 2>/dev/null) || continue
      [ "$r" = "$1" ] && pids+=("${p#/proc/}")
    done
    ((${#pids[@]})) || return 0
    kill -s "$sig" "${pids[@]}" 2>/dev/null
    sleep 1
  done
}
cleanup() {
  [ -d "$root" ] || return 0
  kill_rooted_in "$root"
  local m
  for m in $(mounts_under "$root"); do umount "$m" 2>/dev/null || umount -l "$m"; done
  [ -z "$(mounts_under "$root")" ] && rm -rf --one-file-system "$root"
}
trap cleanup EXIT
cleanup

# --- the packages -----------------------------------------------------------------------------------
if [ -n "${FIFOLYNX_DEBS:-}" ]; then
  debs=$FIFOLYNX_DEBS
else
  echo "== building the packages (scripts/build-debs.sh, log: $work/build-debs.log)"
  FIFOLYNX_SKIP_DEPS=1 JOBS=${JOBS:-4} bash "$source/scripts/build-debs.sh" "$work/build" >"$work/build-debs.log" 2>&1 ||
    { tail -30 "$work/build-debs.log"; echo "FAIL: scripts/build-debs.sh"; exit 1; }
  sed -n '/^== lintian/,/^== packages/p' "$work/build-debs.log"
  debs=$work/build/debs
fi
mapfile -t deb_files < <(ls "$debs"/*.deb 2>/dev/null)
((${#deb_files[@]})) || { echo "FAIL: no packages in $debs"; exit 1; }
packages=()
for f in "${deb_files[@]}"; do packages+=("$(dpkg-deb -f "$f" Package)"); done
echo "packages: ${packages[*]}"
fails=()

# --- the packages' files ------------------------------------------------------------------------------
deb_of() { local f; for f in "${deb_files[@]}"; do [ "$(dpkg-deb -f "$f" Package)" = "$1" ] && echo "$f"; done; }
build_id() { readelf -n "$1" 2>/dev/null | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p'; }
upstream=$(dpkg-deb -f "$(deb_of libfifolynx1)" Version | sed 's/-[^-]*$//; s/+b[0-9]*$//')
echo "== the packages' files (upstream version $upstream)"
for f in "${deb_files[@]}"; do
  p=$(dpkg-deb -f "$f" Package)
  case $p in *-dbgsym) continue ;; esac
  debug=$(dpkg-deb -c "$f" | awk '{ print $6 }' | grep '^\./usr/lib/debug/' | head -3)
  [ -z "$debug" ] || fails+=("$p ships a /usr/lib/debug tree: $(echo $debug)")
done
unpacked=$work/unpacked
rm -rf "$unpacked" && mkdir -p "$unpacked/lib" "$unpacked/java" "$unpacked/jar"
dpkg-deb -x "$(deb_of libfifolynx1)" "$unpacked/lib" && dpkg-deb -x "$(deb_of libfifolynx-java)" "$unpacked/java" ||
  { echo "FAIL: dpkg-deb -x"; exit 1; }
lib=$(ls "$unpacked"/lib/usr/lib/*/libfifolynx.so.1.* 2>/dev/null | head -1)
id=$(build_id "$lib")
jar_native=native/linux-$(uname -m)/libfifolynx.so
(cd "$unpacked/jar" && cmake -E tar xf "$unpacked/java/usr/share/java/fifolynx-$upstream.jar" "$jar_native") ||
  fails+=("fifolynx.jar: no $jar_native")
jar_id=$(build_id "$unpacked/jar/$jar_native")
if [ -z "$id" ]; then
  fails+=("libfifolynx1: no library with a build id")
else
  dbgsym=$(deb_of libfifolynx1-dbgsym)
  want=./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  if [ -z "$dbgsym" ]; then
    fails+=("no libfifolynx1-dbgsym package")
  elif dpkg-deb -c "$dbgsym" | awk '{ print $6 }' | grep -xF "$want" >/dev/null; then
    echo "dbgsym: libfifolynx1-dbgsym has $want"
  else
    fails+=("libfifolynx1-dbgsym has no $want")
  fi
  [ "$jar_id" = "$id" ] || fails+=("fifolynx.jar's $jar_native has build id '$jar_id', the library '$id'")
fi
for f in "$lib" "$unpacked/jar/$jar_native"; do
  [ -f "$f" ] || continue
  if readelf -S "$f" | grep -E ' \.(debug_[a-z]+|symtab) ' >/dev/null; then fails+=("not stripped: ${f#$unpacked/}"); fi
done
if [ -z "${FIFOLYNX_DEBS:-}" ]; then
  missing=$(grep '^dh_missing: warning:' "$work/build-debs.log")
  [ -z "$missing" ] || fails+=("dh_missing lists files no package takes: $missing")
fi
((${#fails[@]} == 0)) && echo "packages: ok"

# --- the fresh root ---------------------------------------------------------------------------------
key=$(printf '%s %s minbase v1\n' "$mirror" "$SUITE" | sha1sum | cut -c1-12)
cache=$work/cache/$SUITE-minbase-$key.tar.zst
if [ ! -s "$cache" ]; then
  echo "== debootstrap $SUITE (minbase) -> $cache"
  rm -rf "$work/bootstrap"
  if ! debootstrap --variant=minbase "$SUITE" "$work/bootstrap" "$mirror" >"$work/debootstrap.log" 2>&1; then
    tail -5 "$work/debootstrap.log"; rm -rf "$work/bootstrap"; echo "FAIL: debootstrap"; exit 1
  fi
  rm -rf "$work/bootstrap/var/cache/apt/archives/"*.deb "$work/bootstrap/var/lib/apt/lists/"*
  tar -C "$work/bootstrap" --numeric-owner -c -I 'zstd -T0 -3' -f "$cache.part" . && mv "$cache.part" "$cache"
  rm -rf "$work/bootstrap"
  [ -s "$cache" ] || { echo "FAIL: could not pack the root"; exit 1; }
fi
mkdir -p "$root"
tar -C "$root" --numeric-owner -x -I zstd -f "$cache" || { echo "FAIL: could not unpack $cache"; exit 1; }

# apt: the host's sources and the keyrings they name, and its settings for reaching a mirror.
rm -f "$root/etc/apt/sources.list" "$root/etc/apt/sources.list.d/"*
[ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$root/etc/apt/sources.list"
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && cp "$f" "$root/etc/apt/sources.list.d/"
done
for k in $(cat "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/* 2>/dev/null |
           grep -oE 'signed-by=[^] ]+|Signed-By: *[^ ]+' | sed -E 's/^(signed-by=|Signed-By: *)//'); do
  [ -f "$k" ] && [ ! -e "$root$k" ] && mkdir -p "$root$(dirname "$k")" && cp "$k" "$root$k"
done
for f in /etc/apt/apt.conf.d/*; do
  [ -f "$f" ] && grep -q -i -E '^[[:space:]]*Acquire.*(proxy|check-valid-until|check-date)' "$f" &&
    cp "$f" "$root/etc/apt/apt.conf.d/"
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp /etc/hosts "$root/etc/hosts"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d" && chmod 755 "$root/usr/sbin/policy-rc.d"

mnt() { mount "$@" || { echo "FAIL: could not mount ${*: -1}"; exit 1; }; }
mnt -t proc proc "$root/proc"
mnt -t sysfs sysfs "$root/sys"
mnt --bind /dev "$root/dev"; mnt --make-private "$root/dev"
mnt --bind /dev/pts "$root/dev/pts"; mnt --make-private "$root/dev/pts"
mnt -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
mnt -t tmpfs -o mode=1777 tmpfs "$root/tmp"
# Downloaded packages are kept between runs (apt still resolves every dependency itself).
mnt --bind "$work/cache/apt-archives" "$root/var/cache/apt/archives"
mkdir -p "$root/tmp/debs" "$root/tmp/check"
cp "${deb_files[@]}" "$root/tmp/debs/"
cp "$source/packaging/tests/debs/Check.java" "$source/packaging/tests/debs/EmuCheck.java" "$root/tmp/check/"

in_root() { # command line, run by bash inside the root with a clean environment
  chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "cd /tmp && $1" </dev/null
}
check() { # name command-line [grep pattern its output must contain]
  local name=$1 cmd=$2 want=${3:-} out rc
  out=$(in_root "$cmd" 2>&1); rc=$?
  printf '%s\n' "$out" | sed "s/^/$name: /"
  if [ $rc -ne 0 ]; then fails+=("$name: exit $rc"); return 1; fi
  if [ -n "$want" ] && ! grep -qE "$want" <<<"$out"; then fails+=("$name: no line matching '$want'"); return 1; fi
  echo "$name: ok"
}

# --- install ----------------------------------------------------------------------------------------
APT="apt-get -q -y -o DPkg::Lock::Timeout=600 -o Dpkg::Use-Pty=0"
echo "== apt-get update, and the tools the checks use (a C compiler, pkg-config)"
in_root "$APT update >/tmp/apt.log 2>&1 && $APT install --no-install-recommends gcc libc6-dev pkg-config >>/tmp/apt.log 2>&1" ||
  { tail -20 "$root/tmp/apt.log"; echo "FAIL: apt-get could not set up the root"; exit 1; }
echo "== apt-get install of the packages"
if ! in_root "$APT install --no-install-recommends /tmp/debs/*.deb >/tmp/install.log 2>&1"; then
  tail -30 "$root/tmp/install.log"; echo "FAIL: apt-get install of the packages"; exit 1
fi
grep -E '^(Setting up|The following NEW)' "$root/tmp/install.log" | sed 's/^/install: /'
in_root "dpkg -L ${packages[*]}" >"$work/files.txt" || { echo "FAIL: dpkg -L"; exit 1; }

# --- use -----------------------------------------------------------------------------------------
check probe "fifolynx-emulate --device ft601 -- fifolynx-probe list" '^0x[0-9a-f]{4} +FT600/FT601 +0403:601f .* ok$'
check java "fifolynx-emulate --device ft601,loopback -- java -cp /usr/share/java/fifolynx.jar /tmp/check/Check.java" \
  '^java: pid 601f, 4096 bytes looped back$'
# The installed JNI library was loaded (java.library.path), not the jar's copy extracted into a cache.
check java-library "! ls -d /root/.cache/fifolynx /tmp/fifolynx-* 2>/dev/null"
check c-build 'cc -Wall -Wextra -Werror -o /tmp/consumer /usr/share/doc/libfifolynx-dev/examples/consumer.c $(pkg-config --cflags --libs fifolynx) && ldd /tmp/consumer' \
  'libfifolynx\.so\.1 => (/usr)?/lib/[^/]+/libfifolynx\.so\.1 '
check c-run "fifolynx-emulate --device ft601,loopback -- /tmp/consumer" '^loopback ok$'
# The jars: in /usr/share/java (NAME.jar a link to NAME-VERSION.jar) and in
# Maven's layout (the jar a link to NAME.jar, the pom, -sources and -javadoc),
# owned by the package each belongs to.
jar_places() { # package artifact
  local d=/usr/share/maven-repo/io/github/fifolynx/$2/$upstream f
  echo "test -f /usr/share/java/$2-$upstream.jar && test -L /usr/share/java/$2.jar && test -L $d/$2-$upstream.jar &&"
  echo "cmp $d/$2-$upstream.jar /usr/share/java/$2-$upstream.jar &&"
  for f in "$2-$upstream.pom" "$2-$upstream.jar" "$2-$upstream-sources.jar" "$2-$upstream-javadoc.jar"; do
    echo "test -s $d/$f &&"
  done
  echo "grep -q '<artifactId>$2</artifactId>' $d/$2-$upstream.pom &&"
  echo "echo owners: \$(dpkg-query -S /usr/share/java/$2.jar /usr/share/java/$2-$upstream.jar $d/$2-$upstream.pom \\"
  echo "  $d/$2-$upstream.jar $d/$2-$upstream-sources.jar $d/$2-$upstream-javadoc.jar | cut -d: -f1 | sort -u)"
}
check maven-main "$(jar_places libfifolynx-java fifolynx)" '^owners: libfifolynx-java$'
check maven-emulator "$(jar_places libfifolynx-emulator-java fifolynx-emulator)" '^owners: libfifolynx-emulator-java$'
check emulator-java "fifolynx-emulate -- java -cp /usr/share/java/fifolynx.jar:/usr/share/java/fifolynx-emulator.jar /tmp/check/EmuCheck.java" \
  '^emulator-java: 2 devices, 4096 bytes in the traffic log and looped back$'

# --- removal -----------------------------------------------------------------------------------------
echo "== apt-get purge"
if in_root "$APT purge ${packages[*]} >/tmp/purge.log 2>&1"; then
  left=$(in_root "dpkg-query -W -f='\${db:Status-Abbrev} \${Package}\n' ${packages[*]} 2>/dev/null | grep -v '^[up]n '")
  [ -z "$left" ] || fails+=("purge: dpkg still knows: $left")
  # Every path the packages had is gone, except directories that other packages own too.
  while IFS= read -r p; do
    case $p in /*) ;; *) continue ;; esac  # dpkg -L's blank lines between packages
    [ "$p" = "/." ] && continue
    [ -e "$root$p" ] || [ -L "$root$p" ] || continue
    if [ -d "$root$p" ] && [ ! -L "$root$p" ] && in_root "dpkg-query -S '$p'" >/dev/null 2>&1; then continue; fi
    fails+=("purge: left behind: $p")
  done <"$work/files.txt"
  stray=$(in_root "find / -xdev -iname '*fifolynx*' -not -path '/var/cache/apt/*' -not -path '/var/log/*'; ldconfig -p | grep -i fifolynx")
  [ -z "$stray" ] || fails+=("purge: left behind: $(echo $stray)")
  echo "purge: $(grep -c '^Removing\|^Purging' "$root/tmp/purge.log") removal steps"
else
  tail -20 "$root/tmp/purge.log"; fails+=("purge: apt-get purge failed")
fi

for f in "${fails[@]}"; do echo "FAIL: $f"; done
((${#fails[@]} == 0)) || exit 1
echo "the packages install, work and purge cleanly in a fresh $SUITE root"
