#!/usr/bin/env bash
# Installs what is missing, builds zarnith, adds it to the desktop's application menu and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j"$(nproc)"

if [ ! -x build/dev/shell/zarnith ]; then
  echo "The engine and its tests are built; the desktop application (build/dev/shell/zarnith) is not part of this build yet."
  exit 0
fi
[ -x scripts/install-desktop-entry.sh ] && ./scripts/install-desktop-entry.sh "$PWD/build/dev/shell/zarnith"
exec build/dev/shell/zarnith "$@"
