#!/usr/bin/env bash
# check-deps-owned.sh BUILD_DIR...: every external program, library, header
# directory and jar that these build trees found or use (CMake caches, link
# lines, generated build and test files) belongs to a Debian package that
# scripts/install-deps.sh names, or that one of those needs (its Depends,
# recursively), or to an npm package pinned in a package-lock.json of tools/
# that scripts/install-deps.sh installs with npm ci (zig, in
# /var/cache/fifolynx/zig).  A dependency that only this machine happens to
# have fails here, not on the next fresh machine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || set -- "$top/build"

mapfile -t named < <(bash "$top/scripts/install-deps.sh" --list)
# The named packages and everything they depend on, as installed here.
declare -A allowed=()
while read -r word; do
  word=${word#*Depends: }
  word=${word//[<>|]/}
  word=${word%%:*}
  [ -n "$word" ] && allowed[$word]=1
done < <(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
           --no-breaks --no-replaces --no-enhances "${named[@]}" 2>/dev/null |
         grep -E '^[^ ]|^ *(Pre)?Depends: ')
for p in "${named[@]}"; do allowed[${p%%:*}]=1; done
# Essential packages are on every Debian system.
while read -r p e; do [ "$e" = yes ] && allowed[${p%%:*}]=1; done < <(dpkg-query -W -f='${Package} ${Essential}\n')

# Absolute paths outside the source tree, the build trees and scratch space.
collect() {
  local dir=$1
  {
    sed -n 's/^[A-Za-z0-9_.+-]*:[A-Z]*=//p' "$dir/CMakeCache.txt"
    find "$dir" \( -name link.txt -o -name build.make -o -name flags.make -o -name CTestTestfile.cmake \) \
      -not -path '*/wineprefix/*' -print0 | xargs -0 cat
  } | grep -oE "/(usr|lib|lib64|bin|sbin|opt|etc|home|root|srv|var)/[^] \";:,)('\$*]*" |
    grep -vE '^/(usr/)?(share|lib)/cmake-[0-9.]+/' || true
}
declare -A paths=()
for dir in "$@"; do
  [ -f "$dir/CMakeCache.txt" ] || { echo "check-deps-owned: no CMake cache in $dir"; exit 1; }
  while read -r p; do
    case $p in "$top"/*|/tmp/*) continue ;; esac
    [ -e "$p" ] && paths[$p]=1
  done < <(collect "$dir" | sort -u)
done


# npm_owner PATH: "NAME@VERSION (tools/DIR/package-lock.json)" when PATH lies
# in node_modules/NAME of an npm ci of a lock file of tools/, at that version.
npm_owner() {
  local f=$1 dir name lock version
  [[ $f == */node_modules/* ]] || return 1
  dir=${f%%/node_modules/*}
  name=${f#"$dir"/node_modules/}
  [[ $name == @* ]] && name=${name%%/*}/$(cut -d/ -f2 <<<"$name") || name=${name%%/*}
  for lock in "$top"/tools/*/package-lock.json; do
    cmp -s "$lock" "$dir/package-lock.json" || continue
    version=$(sed -n 's/^ *"version": *"\(.*\)",*$/\1/p' "$dir/node_modules/$name/package.json" 2>/dev/null | head -1)
    grep -q "\"node_modules/$name\"" "$lock" && [ -n "$version" ] &&
      grep -A1 "\"node_modules/$name\"" "$lock" | grep -q "\"version\": \"$version\"" || continue
    echo "$name@$version (${lock#"$top"/})"
    return 0
  done
  return 1
}

fail=0 checked=0
for p in $(printf '%s\n' "${!paths[@]}" | sort); do
  real=$(readlink -f "$p")
  if owner=$(npm_owner "$real"); then
    checked=$((checked + 1))
    [ -n "${FIFOLYNX_DEPS_VERBOSE:-}" ] && echo "$p -> $real: npm $owner"
    continue
  fi
  # A directory tells something only when one package owns it (a JDK's
  # include/); shared ones (/usr/include) and unowned ones (/usr/local) are skipped.
  if [ -d "$real" ]; then
    d=$(dpkg-query -S "$real" 2>/dev/null | awk -F': ' -v f="$real" '$2 == f {print $1}' || true)
    [ -n "$d" ] && [[ $d != *,* ]] || continue
  fi
  owners=""
  for candidate in "$real" "${real#/usr}" "$p" "${p#/usr}"; do
    owners=$(dpkg-query -S "$candidate" 2>/dev/null | awk -F': ' -v f="$candidate" '$2 == f {print $1}' | head -1) || true
    [ -n "$owners" ] && break
  done
  checked=$((checked + 1))
  [ -n "${FIFOLYNX_DEPS_VERBOSE:-}" ] && echo "$p -> $real: $owners"
  if [ -z "$owners" ]; then
    echo "NOT FROM A PACKAGE: $p${real:+ ($real)}"
    fail=1
    continue
  fi
  ok=0
  for o in ${owners//,/ }; do
    [ -n "${allowed[${o%%:*}]:-}" ] && ok=1
  done
  if [ $ok -eq 0 ]; then
    echo "NOT FROM A NAMED PACKAGE: $p ($real) is in '$owners'; add it to scripts/install-deps.sh"
    fail=1
  fi
done
echo "check-deps-owned: $checked paths from $# build tree(s) checked against ${#named[@]} named packages"
exit $fail
