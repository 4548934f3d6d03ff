#!/usr/bin/env bash
# readme_maven.sh README PREFIX SOURCE SCRATCH VERSION: runs the README's lines for
# the Maven example (the sh block after the line "<!-- packaging.readme_maven")
# as they are, offline, against fifolynx installed in PREFIX: in a copy of the
# example's place in the source tree, with HOME in SCRATCH, PREFIX/bin first on
# the PATH and the line "prefix=/usr" set to PREFIX.  The apt line is not run:
# each package it names must be installed (77, skipped, otherwise).
set -euo pipefail
readme=$1 prefix=$2 source=$3 scratch=$4 version=$5
fail() { echo "readme_maven: $*"; exit 1; }
[ -d "$prefix/share/maven-repo" ] || fail "nothing installed at $prefix/share/maven-repo (packaging.install makes it)"
lines=$(awk '
  found == 0 && index($0, "<!-- packaging.readme_maven") == 1 { found = 1; next }
  found == 1 && /^```sh$/ { found = 2; next }
  found == 2 && /^```$/ { exit }
  found == 2 { print }' "$readme")
grep -qF "<fifolynx.version>$version</fifolynx.version>" "$source/packaging/tests/maven-example/pom.xml" ||
  fail "packaging/tests/maven-example/pom.xml does not use fifolynx $version (its <fifolynx.version>)"
[ -n "$lines" ] || fail "the README shows no sh block after <!-- packaging.readme_maven"
apt=$(grep -E '^sudo apt install ' <<<"$lines") || fail "the README's lines install nothing with apt"
grep -qx 'prefix=/usr  # where fifolynx is installed' <<<"$lines" || fail "the README's lines have no prefix=/usr line"
missing=()
for p in ${apt#sudo apt install }; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "readme_maven: not installed: ${missing[*]} (scripts/install-deps.sh installs them); skipped"
  exit 77
fi
rm -rf "$scratch"
mkdir -p "$scratch/home" "$scratch/src/packaging/tests"
cp -r "$source/packaging/tests/maven-example" "$scratch/src/packaging/tests/"
script=$(sed -e '/^sudo apt install /d' -e "s|^prefix=/usr  # where fifolynx is installed\$|prefix='$prefix'|" <<<"$lines")
printf '%s\n' "$script" > "$scratch/lines.sh"
status=0
(cd "$scratch/src" && HOME="$scratch/home" PATH="$prefix/bin:$PATH" XDG_CACHE_HOME="$scratch/home/.cache" \
  bash -euo pipefail "$scratch/lines.sh") > "$scratch/run.log" 2>&1 || status=$?
# Without a terminal Maven still colours its lines: the checks read them plain.
sed -i 's/\x1b\[[0-9;]*m//g' "$scratch/run.log"
grep -E "Tests run:|BUILD|ERROR" "$scratch/run.log" | sed 's/^/mvn: /' | head -40
[ $status -eq 0 ] || { tail -60 "$scratch/run.log"; fail "the README's lines failed ($status)"; }
grep -q "Tests run: 3, Failures: 0, Errors: 0, Skipped: 0" "$scratch/run.log" ||
  fail "the example's three tests did not all run and pass"
echo "readme_maven: ok"
