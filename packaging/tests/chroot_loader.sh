#!/usr/bin/env bash
# chroot_loader.sh JAR JARONLY SCRATCH: fifolynx.jar alone, in a chroot whose
# root is a plain directory, not a mount point (as in a build root), where
# Java finds no file store for the cache directory ("Mount point not found").
# The jar's copy of the library is still extracted and loaded.  The chroot is
# this machine's /usr, /etc, /dev and a /proc, bound in a mount namespace of
# its own, so nothing stays mounted.  Needs root and unshare (77 otherwise).
set -euo pipefail
jar=$1 jaronly=$2 scratch=$3
[ "$(id -u)" -eq 0 ] && command -v unshare > /dev/null && command -v chroot > /dev/null ||
  { echo "skipped: needs root, unshare and chroot"; exit 77; }
rm -rf "$scratch"
root=$scratch/root
mkdir -p "$root"/{usr,etc,proc,dev,tmp/cache}
for l in bin lib lib64 sbin; do [ -L "/$l" ] && ln -s "usr/$l" "$root/$l"; done
cp "$jar" "$root/tmp/fifolynx.jar"
cp "$jaronly" "$root/tmp/JarOnly.java"
status=0
out=$(unshare --mount --propagation private bash -c '
  set -e
  root=$1
  mount --bind /usr "$root/usr"
  mount --bind /etc "$root/etc"
  mount --bind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  # The cache is on the file system of the root itself, which the chroot
  # does not see mounted anywhere.
  chroot "$root" /usr/bin/env -i PATH=/usr/bin XDG_CACHE_HOME=/tmp/cache \
    java -Djava.library.path=/nonexistent -cp /tmp/fifolynx.jar /tmp/JarOnly.java list
' _ "$root" 2>&1) || status=$?
printf '%s\n' "$out" | sed 's/^/chroot: /'
[ $status -eq 0 ] || { echo "the program in the chroot failed ($status)"; exit 1; }
grep -q '^devices=' <<<"$out" || { echo "the library did not load in the chroot"; exit 1; }
libs=$(find "$root/tmp/cache/fifolynx" -name libfifolynx.so 2>/dev/null | wc -l)
[ "$libs" -eq 1 ] || { echo "the jar's copy is not in the cache ($libs copies)"; exit 1; }
echo "chroot_loader: the jar's copy was extracted and loaded in a chroot whose root is no mount point"
