#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when a C++ file differs from .clang-format's layout (`--fix` rewrites them instead) or when
# a source file, script or CMake file lacks its licence line near the top.
set -euo pipefail
cd "$(dirname "$0")/.."

# The layout is pinned to one clang-format: another version lays out some lines differently.
format=clang-format-14
command -v "$format" >/dev/null || { echo "check-format: $format is not installed" >&2; exit 1; }

mapfile -t sources < <(git ls-files -- app bench fuzz protocol server shell sync tests | grep -E '\.(cpp|h)$')
if [ "${1:-}" = "--fix" ]; then
  "$format" -i "${sources[@]}"
else
  "$format" --dry-run --Werror "${sources[@]}"
fi

mapfile -t licensed < <(
  git ls-files | grep -E '\.(cpp|h)$|(^|/)CMakeLists\.txt$|\.cmake$'
  git ls-files -z -- . ':!fuzz/corpus' | xargs -0 grep -l '^#!' --
)
missing=()
for file in "${licensed[@]}"; do
  head -n 3 "$file" | grep -q 'SPDX-License-Identifier: Apache-2.0' || missing+=("$file")
done
if [ ${#missing[@]} -gt 0 ]; then
  printf 'check-format: no SPDX-License-Identifier line in the first three lines of %s\n' "${missing[@]}" >&2
  exit 1
fi
echo "=== format: ${#sources[@]} C++ files laid out as .clang-format says; ${#licensed[@]} files carry a licence line"
