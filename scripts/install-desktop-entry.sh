#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Adds zarnith to the desktop's application menu for the current user: a desktop entry that starts
# BINARY and the application icon. Running it again replaces both.
# Usage: scripts/install-desktop-entry.sh /absolute/path/to/zarnith
set -euo pipefail
cd "$(dirname "$0")/.."

binary=${1:?usage: $0 /absolute/path/to/zarnith}
case "$binary" in
  /*) ;;
  *) binary="$PWD/$binary" ;;
esac
[ -x "$binary" ] || { echo "not an executable: $binary" >&2; exit 1; }

data_home=${XDG_DATA_HOME:-$HOME/.local/share}
applications="$data_home/applications"
icons="$data_home/icons/hicolor/scalable/apps"
mkdir -p "$applications" "$icons"
install -m 644 shell/zarnith.svg "$icons/zarnith.svg"

# Exec takes the path in double quotes, inside which " ` $ and \ are escaped with a backslash.
escaped=$(printf '%s' "$binary" | sed -e 's/[\\"`$]/\\&/g')
entry="$applications/zarnith.desktop"
# The packaged entry, with this build's program in Exec.
sed -e "s|^Exec=.*|Exec=\"$(printf '%s' "$escaped" | sed -e 's/[|&\\]/\\&/g')\"|" packaging/zarnith.desktop >"$entry.tmp"
mv "$entry.tmp" "$entry"

command -v update-desktop-database >/dev/null && update-desktop-database -q "$applications" || true
command -v gtk-update-icon-cache >/dev/null && gtk-update-icon-cache -q -t "$data_home/icons/hicolor" || true
echo "Added zarnith to the application menu ($entry)."
