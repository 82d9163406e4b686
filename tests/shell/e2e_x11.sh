#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the real program in a real X server: Xvfb with a system tray (trayer), a private session bus
# with its own secret store, and a private home. The driver starts a loopback sync server, launches
# the program and plays the user through xdotool. Screenshots are kept in ARTEFACT_DIR.
# Usage: e2e_x11.sh ZARNITH_BINARY DRIVER ARTEFACT_DIR
set -euo pipefail
binary=$1
driver=$2
artefacts=$3

for tool in Xvfb trayer xdotool xwininfo import dbus-run-session; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh --with-test-tools installs it)"
    exit 77
  fi
done

mkdir -p "$artefacts"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$artefacts/xvfb.log" &
pids+=($!)
for _ in $(seq 300); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$artefacts/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
echo "X server on $DISPLAY"

trayer --edge top --align right --widthtype request --height 28 --transparent false --tint 0x404040 \
  --SetDockType true --expand true >"$artefacts/trayer.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
  xwininfo -root -tree 2>/dev/null | grep -qi 'panel' && break
  sleep 0.1
done

export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY SESSION_MANAGER

dbus-run-session -- sh -c '
  if command -v gnome-keyring-daemon >/dev/null; then
    printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  fi
  exec "$0" "$1" "$2"' "$driver" "$binary" "$artefacts"
