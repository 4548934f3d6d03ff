#!/usr/bin/env bash
# Checks that the C and C++ sources follow .clang-format (K&R braces, 4
# spaces, 120 columns).  To fix: clang-format -i FILE... (or this script with
# --fix).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format not found: install the Debian package clang-format"; exit 1; }
command -v git >/dev/null || { echo "git not found: install the Debian package git"; exit 1; }
listed=$(git ls-files '*.c' '*.h' '*.cpp' '*.hpp') || { echo "format: the sources are listed by git: run this in a git checkout"; exit 1; }
mapfile -t files < <(sed '/^$/d' <<<"$listed")
[ ${#files[@]} -gt 0 ] || { echo "format: no C or C++ sources found"; exit 1; }
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "format: the files above differ from .clang-format (scripts/check-format.sh --fix rewrites them)"
  exit 1
fi
echo "format: ${#files[@]} files follow .clang-format"
