#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the real program with a known token and checks that nothing it prints contains the token:
# a private home and session bus with its own secret store, no display (Qt's offscreen platform).
# Usage: token_output.sh ZARNITH_BINARY DRIVER
set -euo pipefail
binary=$1
driver=$2

for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh --with-test-tools installs it)"
    exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY SESSION_MANAGER

dbus-run-session -- sh -c '
  printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  exec "$0" "$1" "$2"' "$driver" "$binary" "$work/program-output.txt"
