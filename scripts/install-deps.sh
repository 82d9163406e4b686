#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs everything zarnith needs to build, run and test on Debian 12.
# Idempotent: packages already present are not touched, so a second run takes a second or two.
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libutf8proc-dev libsqlite3-dev libpq-dev
  qt6-base-dev qt6-qpa-plugins qtkeychain-qt6-dev libsecret-1-0
  libxcb1-dev libxcb-keysyms1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
)
test_packages=(
  xvfb xauth xdotool imagemagick trayer gnome-keyring dbus dbus-x11 openssl libglib2.0-bin
  libqt6svg6 lintian desktop-file-utils postgresql-15 clang-format-14
)

wanted=("${build_packages[@]}")
[ "${1:-}" = "--with-test-tools" ] && wanted+=("${test_packages[@]}")

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
