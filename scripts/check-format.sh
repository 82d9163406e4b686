#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when a C++ file differs from .clang-format's layout (`--fix` rewrites them instead) or when
# a source file, script or CMake file lacks its licence line near the top.
set -euo pipefail
cd "$(dirname "$0")/.."

# The layout is pinned to one clang-format: another version lays out some lines differently.
format=clang-format-14
command -v "$format" >/dev/null || { echo "check-format: $format is not installed" >&2; exit 1; }

# The project's files: git's list in a checkout, else every file outside the build folders.
project_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files
  else
    find . \( -path ./build -o -path ./.git \) -prune -o -type f -print | sed 's|^\./||' | sort
  fi
}
mapfile -t files < <(project_files)

mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep -E '^(app|bench|fuzz|protocol|server|shell|sync|tests)/.*\.(cpp|h)$')
[ ${#sources[@]} -gt 0 ] || { echo "check-format: no C++ files found" >&2; exit 1; }
if [ "${1:-}" = "--fix" ]; then
  "$format" -i "${sources[@]}"
else
  "$format" --dry-run --Werror "${sources[@]}"
fi

licensed=()
for file in "${files[@]}"; do
  case $file in
    fuzz/corpus/*) continue ;;
    *.cpp | *.h | CMakeLists.txt | */CMakeLists.txt | *.cmake) licensed+=("$file") ;;
    *) [ "$(head -c 2 "$file")" = '#!' ] && licensed+=("$file") ;;
  esac
done
missing=()
for file in "${licensed[@]}"; do
  head -n 3 "$file" | grep -q 'SPDX-License-Identifier: Apache-2.0' || missing+=("$file")
done
if [ ${#missing[@]} -gt 0 ]; then
  printf 'check-format: no SPDX-License-Identifier line in the first three lines of %s\n' "${missing[@]}" >&2
  exit 1
fi
echo "=== format: ${#sources[@]} C++ files laid out as .clang-format says; ${#licensed[@]} files carry a licence line"
