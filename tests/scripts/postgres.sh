#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A PostgreSQL server of the tests' own in a folder: made by initdb and run by pg_ctl as an
# unprivileged user (the postgres account when run as root), reached over a Unix socket only.
# Tuned for tests: nothing is synced to disk.
#   postgres.sh start DIR     starts it (making it first when DIR holds none) and writes its URL
#                             to DIR/url; a server already running there is left as it is
#   postgres.sh fresh DIR     the same, after throwing away whatever DIR held
#   postgres.sh stop DIR
#   postgres.sh remove DIR    stops it and throws away everything it held
set -euo pipefail
command=${1:?start, fresh, stop or remove}
dir=$(realpath -m "${2:?a folder}")
# The server lives in a folder of its own under /tmp, named after DIR: the postgres account must be
# able to reach it (a checkout under /root is closed to it), and a socket's path must stay short.
home=/tmp/zarnith-postgres-$(printf '%s' "$dir" | sha256sum | cut -c1-16)

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ ! -x "$bin/initdb" ]; then
  echo "postgres.sh: PostgreSQL's server programs are missing; run scripts/install-deps.sh --with-test-tools" >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
  user=postgres
  as=(runuser -u postgres --)
else
  user=$(id -un)
  as=()
fi
data=$home/data
ctl() { "${as[@]}" "$bin/pg_ctl" -D "$data" "$@"; }
options="-k $home -c listen_addresses= -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300"

stop_running() {
  if [ -f "$data/PG_VERSION" ] && ctl status >/dev/null 2>&1; then
    ctl -w -t 60 -m fast stop >/dev/null
  fi
}

case $command in
fresh)
  stop_running
  rm -rf "$dir" "$home"
  exec "$0" start "$dir"
  ;;
start)
  mkdir -p "$dir" "$home"
  chmod 755 "$home"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$home"
  if [ ! -f "$data/PG_VERSION" ]; then
    "${as[@]}" "$bin/initdb" -D "$data" -U "$user" --auth=trust --no-sync -E UTF8 --locale=C.UTF-8 \
      >"$home/initdb.log" 2>&1 || { cat "$home/initdb.log" >&2; exit 1; }
  fi
  if ! ctl status >/dev/null 2>&1; then
    ctl -l "$home/server.log" -w -t 60 -o "$options" start >/dev/null || { cat "$home/server.log" >&2; exit 1; }
  fi
  echo "postgresql://$user@/postgres?host=$home" >"$dir/url"
  cat "$dir/url"
  ;;
stop)
  stop_running
  ;;
remove)
  stop_running
  rm -rf "$dir" "$home"
  ;;
*)
  echo "postgres.sh: unknown command $command" >&2
  exit 2
  ;;
esac
