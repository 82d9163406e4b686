#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the two Debian packages from a finished build and checks them: their files, dependencies
# and maintainer scripts, and lintian. Touches nothing installed on the machine, except under CI
# (CI=true, as root), where it also installs both, plays the tray end-to-end run with the installed
# programs under Xvfb, and purges them again.
# Usage: scripts/package-check.sh [BUILD_DIR]   (default build/ci)
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath "${1:-build/ci}")
[ -f "$build/CPackConfig.cmake" ] || { echo "no CPack configuration in $build: build it first" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "--- building the packages"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
client=$(ls "$out"/zarnith_*.deb)
server=$(ls "$out"/zarnith-server_*.deb)

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

expect_files() {
  local deb=$1; shift
  local contents
  contents=$(dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\.||')
  for file in "$@"; do
    grep -qx "$file" <<<"$contents" || fail "$(basename "$deb") lacks $file"
  done
}

expect_depends() {
  local deb=$1 wanted=$2 unwanted=$3
  local depends
  depends=$(dpkg-deb --field "$deb" Depends)
  for package in $wanted; do
    grep -qE "(^|, )$package( |,|$)" <<<"$depends" || fail "$(basename "$deb") does not depend on $package: $depends"
  done
  for pattern in $unwanted; do
    ! grep -qE "$pattern" <<<"$depends" || fail "$(basename "$deb") depends on $pattern: $depends"
  done
}

echo "--- contents and dependencies"
expect_files "$client" /usr/bin/zarnith /usr/bin/zarnith-connect /usr/share/applications/zarnith.desktop \
  /usr/share/icons/hicolor/scalable/apps/zarnith.svg /usr/share/man/man1/zarnith.1.gz \
  /usr/share/man/man1/zarnith-connect.1.gz /usr/share/doc/zarnith/copyright /usr/share/doc/zarnith/changelog.gz
expect_files "$server" /usr/bin/zarnith-server /lib/systemd/system/zarnith-server.service \
  /usr/lib/systemd/user/zarnith-server.service /usr/share/man/man1/zarnith-server.1.gz \
  /usr/share/doc/zarnith-server/copyright /usr/share/doc/zarnith-server/changelog.gz
expect_depends "$client" "libqt6widgets6 libqt6keychain1 qt6-qpa-plugins libsecret-1-0 libssl3" ""
expect_depends "$server" "adduser libsqlite3-0 libssl3" "qt6 libqt libxcb"
dpkg-deb --contents "$server" | grep -q '/usr/bin/zarnith$' && fail "the server package holds the tray program"

echo "--- maintainer scripts"
dpkg-deb --control "$server" "$out/control"
for script in postinst prerm postrm; do
  [ -x "$out/control/$script" ] || fail "$script is missing or not executable"
  sh -n "$out/control/$script" || fail "$script is not valid sh"
done

if command -v lintian >/dev/null; then
  echo "--- lintian"
  lintian --fail-on error,warning "$client" "$server" || fail "lintian"
fi
command -v desktop-file-validate >/dev/null && { desktop-file-validate packaging/zarnith.desktop || fail "desktop entry"; }

answers_health() {
  local status
  { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  printf 'GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  read -r _ status _ <&3 || true
  exec 3<&-
  [ "$status" = 200 ]
}

# The README's server steps, in its order and as it writes them for root (no sudo), right after
# the installation: the data folder must already be there for the first one.
follow_readme_server_steps() {
  local token_step="runuser -u zarnith-server -- zarnith-server token add laptop --data /var/lib/zarnith-server"
  local enable_step="systemctl enable --now zarnith-server"
  grep -qF "$token_step" README.md || fail "the README no longer says: $token_step"
  grep -qF "$enable_step" README.md || fail "the README no longer says: $enable_step"
  [ "$(stat -c '%U:%G %a' /var/lib/zarnith-server 2>/dev/null)" = "zarnith-server:zarnith-server 700" ] ||
    fail "/var/lib/zarnith-server is not the service user's, mode 700: $(stat -c '%U:%G %a' /var/lib/zarnith-server 2>&1)"
  local name="package-check-$$"
  local token
  token=$(runuser -u zarnith-server -- zarnith-server token add "$name" --data /var/lib/zarnith-server) ||
    fail "the README's token step fails"
  [[ "$token" =~ ^[0-9a-f]{64}$ ]] || fail "token add printed no token: $token"
  if [ -d /run/systemd/system ]; then
    systemctl enable --now zarnith-server || fail "the README's enable step fails"
    local port=8080
  else
    # No systemd here: the unit's own command, as its user.
    local port=8499
    runuser -u zarnith-server -- /usr/bin/zarnith-server serve --data /var/lib/zarnith-server \
      --listen "127.0.0.1:$port" 2>"$out/serve.log" &
    local serving=$!
  fi
  local answered=no
  for _ in $(seq 100); do
    answers_health "$port" && { answered=yes; break; }
    sleep 0.1
  done
  [ "$answered" = yes ] || fail "the installed server does not answer /healthz on $port"
  [ "$answered" = yes ] && echo "ok: the README's server steps work in order, as root"
  if [ -d /run/systemd/system ]; then
    systemctl disable --now zarnith-server >/dev/null 2>&1 || true
  else
    kill "$serving" && wait "$serving" || true
  fi
  runuser -u zarnith-server -- zarnith-server token revoke "$name" --data /var/lib/zarnith-server >/dev/null ||
    fail "token revoke as the service user"
}

data_was_there=no
[ -d /var/lib/zarnith-server ] && data_was_there=yes

if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ]; then
  echo "--- installing, playing the tray program against the installed server, purging"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq "$client" "$server" >"$out/install.log" 2>&1 || { cat "$out/install.log"; exit 1; }
  getent passwd zarnith-server >/dev/null || fail "postinst made no zarnith-server user"
  /usr/bin/zarnith-server --help >/dev/null || fail "the installed server does not start"
  follow_readme_server_steps
  ZARNITH_SERVER_PROGRAM=/usr/bin/zarnith-server \
    tests/e2e/tray_program_x11.sh /usr/bin/zarnith /usr/bin/zarnith-connect "$build/tests/e2e/e2e_tray_driver" ||
    fail "the installed programs did not sync"
  apt-get purge -y -qq zarnith zarnith-server >"$out/purge.log" 2>&1 || { cat "$out/purge.log"; exit 1; }
  [ -d /var/lib/zarnith-server ] || fail "purging removed /var/lib/zarnith-server"
  # Kept on purpose, but this check's own leftovers go.
  [ "$data_was_there" = yes ] || rm -rf /var/lib/zarnith-server
  for file in /usr/bin/zarnith /usr/bin/zarnith-connect /usr/bin/zarnith-server \
    /lib/systemd/system/zarnith-server.service /usr/share/applications/zarnith.desktop; do
    [ ! -e "$file" ] || fail "$file is left after purge"
  done
fi

[ "$failures" -eq 0 ] || { echo "package check: $failures failure(s)"; exit 1; }
echo "package check: both packages pass"
