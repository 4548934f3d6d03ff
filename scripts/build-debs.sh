#!/usr/bin/env bash
# Builds the Debian packages with the distribution's own tooling
# (dpkg-buildpackage and debhelper, from debian/) and checks them with lintian.
#   scripts/build-debs.sh [OUT]     OUT defaults to build-deb/
# The sources (what git tracks, with the working tree's changes and new files)
# are copied to OUT/src/fifolynx-VERSION, so nothing is written into the tree.
# The packages and their .changes end up in OUT/debs/; lintian's report in
# OUT/lintian.txt.  Fails when the build fails or lintian reports an error.
#   env: JOBS (parallel build jobs, default: the number of processors),
#        FIFOLYNX_SKIP_DEPS=1 skips scripts/install-deps.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build-deb}
mkdir -p "$out"
out=$(cd "$out" && pwd)
[ "${FIFOLYNX_SKIP_DEPS:-0}" = 1 ] || bash "$top/scripts/install-deps.sh"

version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
src=$out/src/fifolynx-$version
rm -rf "$out/src" "$out/debs"
mkdir -p "$src" "$out/debs"
# Tracked and new (not ignored) files as they are in the working tree; files
# deleted in the working tree are left out.
(cd "$top" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf -) | tar -C "$src" -xf -

echo "== dpkg-buildpackage in $src"
(cd "$src" && DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage --build=binary --no-sign)
mv "$out"/src/*.deb "$out"/src/*.changes "$out"/src/*.buildinfo "$out/debs/"

echo "== lintian"
changes=$(ls "$out"/debs/*.changes)
set +e
lintian --fail-on error --display-info --tag-display-limit 0 "$changes" | tee "$out/lintian.txt"
rc=${PIPESTATUS[0]}
set -e
[ "$rc" -eq 0 ] || { echo "lintian reports errors (above)"; exit 1; }
echo "== packages in $out/debs"
ls -1 "$out/debs"
