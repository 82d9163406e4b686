#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A private zarnith server for this user: loopback only, data under $XDG_DATA_HOME/zarnith-server,
# run by the user's systemd where there is one, otherwise in the background and started again at
# each login by an autostart entry ($XDG_CONFIG_HOME/autostart/zarnith-server.desktop) that runs
# this script's ensure.
#   private-server.sh setup SERVER_BINARY CONNECT_BINARY
#       Starts the server, adds a token for this device and gives zarnith the address and token.
#   private-server.sh ensure SERVER_BINARY
#       Starts the server again if it was set up to run in the background and is not running.
set -euo pipefail

action=${1:?usage: $0 setup|ensure SERVER_BINARY [CONNECT_BINARY]}
server=${2:?usage: $0 setup|ensure SERVER_BINARY [CONNECT_BINARY]}
connect=${3:-}

data="${XDG_DATA_HOME:-$HOME/.local/share}/zarnith-server"
state="$data/private-server.env"
log="${XDG_STATE_HOME:-$HOME/.local/state}/zarnith-server.log"
autostart="${XDG_CONFIG_HOME:-$HOME/.config}/autostart/zarnith-server.desktop"
self=$(readlink -f "$0")

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start_in_background() {
  mkdir -p "$(dirname "$log")"
  setsid "$server" serve --data "$data" --listen "127.0.0.1:$1" >>"$log" 2>&1 </dev/null &
}

# One Exec argument: quoted, with " ` $ and \ escaped inside the quotes, then backslashes and %
# doubled as every desktop entry value has them.
exec_argument() {
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g')" | sed -e 's/[\\]/\\&/g' -e 's/%/%%/g'
}

# Without a systemd user manager nothing else brings the server back after a reboot: the session
# starts this entry at login, and ensure starts the server unless it already answers.
write_autostart_entry() {
  mkdir -p "$(dirname "$autostart")"
  cat >"$autostart.tmp" <<ENTRY
[Desktop Entry]
Type=Application
Name=zarnith private server
Comment=Starts the private zarnith sync server at login
Exec=$(exec_argument "$self") ensure $(exec_argument "$server")
Terminal=false
NoDisplay=true
X-GNOME-Autostart-enabled=true
ENTRY
  mv "$autostart.tmp" "$autostart"
}

wait_until_answering() {
  for _ in $(seq 100); do
    answers "$1" && return 0
    sleep 0.1
  done
  echo "The private server did not start; see ${2}." >&2
  return 1
}

if [ "$action" = ensure ]; then
  [ -f "$state" ] || exit 0
  # shellcheck source=/dev/null
  . "$state"
  if [ "$mode" = background ]; then
    # A setup from before the entry existed gets one now.
    [ -f "$autostart" ] || write_autostart_entry
    if ! answers "$port"; then
      start_in_background "$port"
      wait_until_answering "$port" "$log"
    fi
  fi
  exit 0
fi

[ -x "$connect" ] || { echo "usage: $0 setup SERVER_BINARY CONNECT_BINARY" >&2; exit 2; }
mkdir -p "$data"
port=8421
while answers "$port"; do
  port=$((port + 1))
  [ "$port" -le 8520 ] || { echo "No free port between 8421 and 8520 on 127.0.0.1." >&2; exit 1; }
done

if command -v systemctl >/dev/null && systemctl --user show-environment >/dev/null 2>&1; then
  mode=systemd
  units="${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user"
  mkdir -p "$units"
  # systemd takes a quoted path in ExecStart; quotes and backslashes inside it are escaped.
  quote() { printf '"%s"' "$(printf '%s' "$1" | sed -e 's/[\\"]/\\&/g')"; }
  cat >"$units/zarnith-server.service" <<UNIT
[Unit]
Description=zarnith sync server (private, loopback only)

[Service]
ExecStart=$(quote "$server") serve --data $(quote "$data") --listen 127.0.0.1:$port
Restart=on-failure

[Install]
WantedBy=default.target
UNIT
  systemctl --user daemon-reload
  systemctl --user enable --now zarnith-server.service >/dev/null
  where="journalctl --user -u zarnith-server"
  how="a systemd user service, started at each login"
else
  mode=background
  start_in_background "$port"
  write_autostart_entry
  where="$log"
  how="started at each login by $autostart"
fi
printf 'mode=%s\nport=%s\n' "$mode" "$port" >"$state"
wait_until_answering "$port" "$where"

device=$(hostname 2>/dev/null || echo device)
name="$device-$(date +%Y%m%d%H%M%S)"
token=$("$server" token add "$name" --data "$data")
url="ws://127.0.0.1:$port/ws"
status=0
printf '%s\n' "$token" | "$connect" "$url" || status=$?
if [ "$status" -eq 3 ]; then
  cat >&2 <<TEXT

zarnith will sync with its private server at $url, but this desktop has no secret store
(Secret Service) to keep the device token in. Open zarnith's window, paste this token into
the Token field and press Start:

    $token

TEXT
elif [ "$status" -ne 0 ]; then
  exit "$status"
fi
echo "A private zarnith server runs at $url ($how); the folder ~/zarnith syncs with it."
