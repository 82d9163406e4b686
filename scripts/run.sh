#!/usr/bin/env bash
# Installs what is missing, builds zarnith, adds it to the desktop's application menu and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j"$(nproc)"
./scripts/install-desktop-entry.sh "$PWD/build/dev/shell/zarnith"
exec build/dev/shell/zarnith "$@"
