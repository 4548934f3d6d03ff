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
#   4. purges the packages and checks that nothing of them is left.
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
cp "$source/packaging/tests/debs/Check.java" "$root/tmp/check/"

in_root() { # command line, run by bash inside the root with a clean environment
  chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "cd /tmp && $1" </dev/null
}
fails=()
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
check probe "fifolynx-emulate --device ft601 -- fifolynx-probe list" '^0x[0-9a-f]{4} +FT600/FT601 .* ok$'
check java "fifolynx-emulate --device ft601,loopback -- java -cp /usr/share/java/fifolynx.jar /tmp/check/Check.java" \
  '^java: pid 601f, 4096 bytes looped back$'
# The installed JNI library was loaded (java.library.path), not the jar's copy extracted into a cache.
check java-library "! ls -d /root/.cache/fifolynx /tmp/fifolynx-* 2>/dev/null"
check c-build 'cc -Wall -Wextra -Werror -o /tmp/consumer /usr/share/doc/libfifolynx-dev/examples/consumer.c $(pkg-config --cflags --libs fifolynx) && ldd /tmp/consumer' \
  'libfifolynx\.so\.1 => (/usr)?/lib/[^/]+/libfifolynx\.so\.1 '
check c-run "fifolynx-emulate --device ft601,loopback -- /tmp/consumer" '^loopback ok$'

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
