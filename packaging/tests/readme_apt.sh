#!/usr/bin/env bash
# readme_apt.sh README CONTROL: the README's apt line for the built packages
# names every package debian/control makes, and nothing else.
set -euo pipefail
readme=$1 control=$2
line=$(grep -E '^sudo apt install \./build-deb/debs/' "$readme") || { echo "the README has no apt line for build-deb/debs"; exit 1; }
named=$(grep -oE '\./build-deb/debs/[a-z0-9.+-]+_\*\.deb' <<<"$line" | sed 's|^\./build-deb/debs/||; s|_\*\.deb$||' | sort)
made=$(sed -n 's/^Package: *//p' "$control" | sort)
if [ "$named" != "$made" ]; then
  diff <(printf '%s\n' "$made") <(printf '%s\n' "$named") | sed 's/^</made by debian\/control, not in the README:/; s/^>/in the README, not made by debian\/control:/' | grep -v '^[0-9]'
  exit 1
fi
echo "the README's apt line installs every package: $(tr '\n' ' ' <<<"$named")"
