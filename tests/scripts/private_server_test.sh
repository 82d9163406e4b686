#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The first run's private server, in a private home and session bus with its own secret store:
# setup starts a loopback server, gives zarnith its address and a token that the server knows;
# ensure brings back a background server that is no longer running, and so does the next login
# through the autostart entry setup leaves where there is no systemd; a desktop without a secret
# store is told how to enter the token by hand.
# Usage: private_server_test.sh SCRIPT SERVER_BINARY CONNECT_BINARY
set -euo pipefail
script=$1 server=$2 connect=$3

for tool in dbus-run-session gnome-keyring-daemon gio; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
cleanup() {
  pkill -f -- "--data $work/" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_STATE_HOME="$work/home/.local/state"
mkdir -p "$HOME"
# No user systemd in a test: the server runs in the background.
export PATH="$work/bin:$PATH"
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/systemctl"
chmod +x "$work/bin/systemctl"

fail() { echo "FAIL: $*"; exit 1; }

dbus-run-session -- sh -c '
  printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  exec "$0" setup "$1" "$2"' "$script" "$server" "$connect" >"$work/setup.out" 2>&1 || { cat "$work/setup.out"; fail "setup"; }

settings="$XDG_CONFIG_HOME/zarnith/zarnith.conf"
url=$(sed -n 's/^syncUrl=//p' "$settings")
port=${url#ws://127.0.0.1:}
port=${port%/ws}
[[ "$url" =~ ^ws://127\.0\.0\.1:[0-9]+/ws$ ]] || fail "settings name the server: $url"
grep -qx 'startSyncOnLaunch=true' "$settings" || fail "sync starts when zarnith opens"
data="$XDG_DATA_HOME/zarnith-server"
[ "$("$server" token list --data "$data" | wc -l)" -eq 1 ] || fail "one device token"
grep -Eq '[0-9a-f]{64}' "$work/setup.out" && fail "the token is not shown when the secret store has it"
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || fail "the server answers on $port"
echo "ok: setup"

pkill -f -- "--data $data " || true
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break; sleep 0.1; done
"$script" ensure "$server"
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || fail "ensure starts the stopped server"
echo "ok: ensure"

# The next login, without systemd: the session starts the autostart entries, the server's among them.
autostart="$XDG_CONFIG_HOME/autostart/zarnith-server.desktop"
[ -f "$autostart" ] || fail "setup leaves an autostart entry without systemd"
grep -q "started at each login by $autostart" "$work/setup.out" || { cat "$work/setup.out"; fail "setup says what it set up"; }
pkill -f -- "--data $data " || true
pidwait -f -- "--data $data " || true
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && fail "the server is down before the login"
# Awaited as the server's own line that it serves, read from the log lines this start adds.
log="$XDG_STATE_HOME/zarnith-server.log"
lines=$(wc -l <"$log")
gio launch "$autostart"
grep -q -m1 '^serving ' < <(timeout 60 tail -n "+$((lines + 1))" -F "$log" 2>/dev/null) ||
  fail "the login's autostart entry starts the server"
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || fail "the login's autostart entry starts the server"
[ "$("$server" token list --data "$data" | wc -l)" -eq 1 ] || fail "the same server, on the same data"
echo "ok: autostart at login"

# Another user's first run, on a desktop without a secret service.
export HOME="$work/home2" XDG_CONFIG_HOME="$work/home2/.config" XDG_DATA_HOME="$work/home2/.local/share"
export XDG_STATE_HOME="$work/home2/.local/state" DBUS_SESSION_BUS_ADDRESS=disabled:
mkdir -p "$HOME"
"$script" setup "$server" "$connect" >"$work/plain.out" 2>&1 || { cat "$work/plain.out"; fail "setup without a secret store"; }
token=$(grep -Eo '[0-9a-f]{64}' "$work/plain.out" | head -1)
[ -n "$token" ] || fail "the token is shown for entering by hand"
grep -q "Token field" "$work/plain.out" || fail "the user is told where to enter it"
echo "ok: no secret store"

# zarnith-connect refuses a trust it cannot use, before it stores anything.
before=$(cat "$XDG_CONFIG_HOME/zarnith/zarnith.conf")
for arguments in "--pin 12:34 wss://nas:8421/ws" "--pin $(printf 'g%.0s' $(seq 64)) wss://nas:8421/ws" \
  "--ca $work/none.pem wss://nas:8421/ws" "--pin $(printf 'a%.0s' $(seq 64)) ws://nas:8421/ws" "--pin"; do
  status=0
  # shellcheck disable=SC2086
  echo token | "$connect" $arguments >"$work/bad.out" 2>&1 || status=$?
  [ "$status" -eq 2 ] || { cat "$work/bad.out"; fail "zarnith-connect $arguments ends with 2, not $status"; }
done
[ "$(cat "$XDG_CONFIG_HOME/zarnith/zarnith.conf")" = "$before" ] || fail "a refused zarnith-connect changed the settings"
echo "ok: zarnith-connect refuses a bad pin or authority file"
