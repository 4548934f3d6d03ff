#!/usr/bin/env bash
# chroot_loader.sh CASE JAR JARONLY SCRATCH: fifolynx.jar alone (JarOnly.java,
# "list"), in a chroot whose root is a plain directory, not a mount point (as
# in a build root), where Java finds no file store for the cache directory
# ("Mount point not found").  The chroot is this machine's /usr, /etc, /dev and
# a /proc, bound in a mount namespace of its own, so nothing stays mounted.
#   CASE plain:      the jar's copy of the library is extracted and loaded
#   CASE no-libusb:  libusb-1.0.so.0 hidden (an overlay with a whiteout over the
#                    library directory): the load fails, and the error's fix
#                    names libusb-1.0 first
# Needs root, unshare with a private mount namespace and chroot (and for
# no-libusb an overlay mount): 77 otherwise.
set -euo pipefail
case=$1 jar=$2 jaronly=$3 scratch=$4
[ "$(id -u)" -eq 0 ] && command -v unshare > /dev/null && command -v chroot > /dev/null ||
  { echo "skipped: needs root, unshare and chroot"; exit 77; }
# A private mount namespace: not to be had where / is not a mount point
# (inside a chroot, for one), and the binds below must not reach the host.
if ! why=$(unshare --mount --propagation private true 2>&1); then
  echo "skipped: no private mount namespace here ($why)"
  exit 77
fi
rm -rf "$scratch"
root=$scratch/root
mkdir -p "$root"/{usr,etc,proc,dev,tmp/cache} "$scratch/upper" "$scratch/work"
for l in bin lib lib64 sbin; do [ -L "/$l" ] && ln -s "usr/$l" "$root/$l"; done
cp "$jar" "$root/tmp/fifolynx.jar"
cp "$jaronly" "$root/tmp/JarOnly.java"
libdir=/usr/lib/$(gcc -print-multiarch)
status=0
out=$(unshare --mount --propagation private bash -c '
  set -e
  case=$1 root=$2 scratch=$3 libdir=$4
  mount --bind /usr "$root/usr"
  mount --bind /etc "$root/etc"
  mount --bind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  if [ "$case" = no-libusb ]; then
    mknod "$scratch/upper/libusb-1.0.so.0" c 0 0  # a whiteout: the name is gone
    mount -t overlay overlay -o "lowerdir=$libdir,upperdir=$scratch/upper,workdir=$scratch/work" "$root$libdir" ||
      { echo "skipped: no overlay mount"; exit 77; }
    [ ! -e "$root$libdir/libusb-1.0.so.0" ] || { echo "libusb-1.0.so.0 is still there"; exit 1; }
  fi
  # The cache is on the file system of the root itself, which the chroot
  # does not see mounted anywhere.
  exec chroot "$root" /usr/bin/env -i PATH=/usr/bin XDG_CACHE_HOME=/tmp/cache \
    java -Djava.library.path=/nonexistent -cp /tmp/fifolynx.jar /tmp/JarOnly.java list
' _ "$case" "$root" "$scratch" "$libdir" 2>&1) || status=$?
printf '%s\n' "$out" | sed 's/^/chroot: /'
[ $status -ne 77 ] || exit 77
libs=$(find "$root/tmp/cache/fifolynx" -name libfifolynx.so 2>/dev/null | wc -l)
case $case in
  plain)
    [ $status -eq 0 ] || { echo "the program in the chroot failed ($status)"; exit 1; }
    grep -q '^devices=' <<<"$out" || { echo "the library did not load in the chroot"; exit 1; }
    [ "$libs" -eq 1 ] || { echo "the jar's copy is not in the cache ($libs copies)"; exit 1; }
    echo "chroot_loader: the jar's copy was extracted and loaded in a chroot whose root is no mount point" ;;
  no-libusb)
    [ $status -eq 4 ] || { echo "JarOnly ended with $status, not 4 (UnsatisfiedLinkError)"; exit 1; }
    grep -q 'libusb-1.0.so.0: cannot open shared object file' <<<"$out" ||
      { echo "the error does not show the loader's own message"; exit 1; }
    grep -q '^To fix: install libusb-1.0, which the library needs' <<<"$out" ||
      { echo "the error's fix does not name libusb-1.0"; exit 1; }
    echo "chroot_loader: without libusb the error says to install libusb-1.0" ;;
  *) echo "unknown case $case"; exit 2 ;;
esac
