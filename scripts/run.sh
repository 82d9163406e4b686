#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds zarnith, adds it to the desktop's application menu and starts it.
# On the first run (no server in zarnith's settings yet) it also starts a private server for this
# user and connects zarnith to it, so that ~/zarnith syncs at once.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset dev >/dev/null
# Only the programs started here: the tests and benchmarks take a while and are for ./scripts/test.sh.
cmake --build --preset dev -j"$(nproc)" --target zarnith zarnith-server zarnith-connect

settings="${XDG_CONFIG_HOME:-$HOME/.config}/zarnith/zarnith.conf"
if ! grep -qs '^syncUrl=' "$settings"; then
  ./scripts/private-server.sh setup "$PWD/build/dev/server/zarnith-server" "$PWD/build/dev/app/zarnith-connect"
else
  ./scripts/private-server.sh ensure "$PWD/build/dev/server/zarnith-server"
fi
./scripts/install-desktop-entry.sh "$PWD/build/dev/shell/zarnith"

# The server's and zarnith-connect's commands, where the user's shell looks for programs. A file of
# the same name that is not one of these links is left alone.
bin="$HOME/.local/bin"
mkdir -p "$bin"
for program in server/zarnith-server app/zarnith-connect; do
  name=$(basename "$program")
  if [ -e "$bin/$name" ] && [ ! -L "$bin/$name" ]; then
    echo "$bin/$name exists and is not a link to this build; run $PWD/build/dev/$program instead."
  else
    ln -sfn "$PWD/build/dev/$program" "$bin/$name"
  fi
done
case ":$PATH:" in
  *":$bin:"*) echo "zarnith-server and zarnith-connect are in $bin." ;;
  *) echo "zarnith-server and zarnith-connect are in $bin, which is not on PATH yet (a new login adds it" \
    "where ~/.profile does; otherwise run them from there)." ;;
esac
exec build/dev/shell/zarnith "$@"
