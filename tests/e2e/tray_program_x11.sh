#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The real tray program as one device in an X server (Xvfb), with a private session bus and secret
# store and a private home; the driver runs the server and the other device.
# With --tray, a system tray (trayer) runs on the display too.
# Usage: tray_program_x11.sh [--tray] ZARNITH ZARNITH_CONNECT DRIVER
set -euo pipefail
tray=no
if [ "${1:-}" = --tray ]; then
  tray=yes
  shift
fi
binary=$1
connect=$2
driver=$3

tools=(Xvfb dbus-run-session gnome-keyring-daemon)
[ "$tray" = yes ] && tools+=(trayer xdotool import openssl)
for tool in "${tools[@]}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh --with-test-tools installs it)"
    exit 77
  fi
done

work=$(mktemp -d)
xvfb=
trayer=
cleanup() {
  [ -n "$trayer" ] && kill "$trayer" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 300); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
if [ "$tray" = yes ]; then
  trayer --edge top --align right --widthtype request --height 28 --transparent false --tint 0x404040 \
    --SetDockType true --expand true >"$work/trayer.log" 2>&1 &
  trayer=$!
fi

export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$work/driver"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY SESSION_MANAGER

dbus-run-session -- sh -c '
  printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  exec "$0" "$1" "$2" "$3"' "$driver" "$binary" "$connect" "$work/driver"
