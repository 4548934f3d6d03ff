#!/usr/bin/env bash
# udev_test.sh UDEVADM RULES MATCHING...: run under fifolynx-emulate.  Runs
# `udevadm test` on every emulated USB device with RULES in place of
# /etc/udev/rules.d (in a mount namespace of its own, so the system is not
# touched) and Debian's own rules around it.  A device whose vid:pid is in
# MATCHING must get mode 0660, group plugdev and the uaccess tag; any other
# must get none of these from RULES.
set -euo pipefail
if [ "${FIFOLYNX_UDEV_NS:-}" != 1 ]; then
  for ns in "unshare --mount" "unshare --mount --map-root-user"; do
    if $ns true 2>/dev/null; then
      FIFOLYNX_UDEV_NS=1 exec $ns bash "$0" "$@"
    fi
  done
  echo "no mount namespace here (unshare); cannot put the rules in place"
  exit 77
fi
udevadm=$1 rules=$2; shift 2
expected=" $* "
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$rules" "$dir/"
mount --bind "$dir" /etc/udev/rules.d
name=$(basename "$rules")
fail=0 seen=0
for link in /sys/bus/usb/devices/*-*; do
  [ -e "$link/idVendor" ] || continue
  dev=$(readlink -f "$link")
  id="$(cat "$link/idVendor"):$(cat "$link/idProduct")"
  out=$("$udevadm" test --action=add "$dev" 2>&1)
  mode=no group=no tag=no
  grep -q "$name:[0-9]* MODE 0660" <<<"$out" && mode=yes
  grep -Eq "$name:[0-9]* GROUP [0-9]+" <<<"$out" && group=yes
  grep -q "^TAGS=.*:uaccess:" <<<"$out" && tag=yes
  if [[ $expected == *" $id "* ]]; then want=yes; seen=$((seen + 1)); else want=no; fi
  echo "$id ($(basename "$dev")): mode 0660 $mode, group $group, uaccess $tag (expected $want)"
  if [ $mode != $want ] || [ $group != $want ] || [ $tag != $want ]; then
    fail=1
    grep -F "$name" <<<"$out" || true
  fi
done
if [ $seen -ne $# ]; then echo "only $seen of the $# expected devices are present"; fail=1; fi
if ! getent group plugdev >/dev/null; then echo "note: no group plugdev on this machine"; fi
exit $fail
