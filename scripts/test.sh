#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, checks the layout and licence lines ("format"), builds everything and
# runs every test: the full build with warnings as errors, then the engine under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, then 15 seconds of each fuzz target ("fuzz"
# among the arguments runs only that step). The server's benchmarks print their figures after the
# full build ("bench"), and the Debian packages are built and checked from it ("package").
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --with-test-tools
jobs=$(nproc)

run_preset() {
  local preset=$1
  echo "=== $preset: build ($(date +%T))"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  echo "=== $preset: test ($(date +%T))"
  # A private session bus with an unlocked secret service, so that tests use the real keychain
  # without touching the user's own.
  dbus-run-session -- sh -c '
    printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    exec ctest --preset "$0" -j"$1"' "$preset" "$jobs"
}

# The Debian packages from the ci build (installed, played and purged again when CI=true).
package_check() {
  echo "=== packages ($(date +%T))"
  ./scripts/package-check.sh build/ci
}

# The server's figures, one run each, from the ci build: printed beside their targets, never a
# reason to fail unless the program itself fails. Each is taken on the embedded store and on a
# PostgreSQL server of the bench's own, stopped again however the step ends. PostgreSQL fills its
# spaces more slowly, so its hello and ingest take fewer files (their lines say so): the step stays
# near two minutes.
bench_postgres=build/ci/postgres-bench
stop_bench_postgres() {
  ./tests/scripts/postgres.sh stop "$bench_postgres" >/dev/null 2>&1 || true
}
server_benchmarks() {
  local bench=build/ci/bench/server_bench
  [ -x "$bench" ] || { echo "=== server benchmarks: $bench was not built"; return 1; }
  echo "=== server benchmarks ($(date +%T))"
  trap stop_bench_postgres EXIT
  trap 'exit 130' INT TERM
  ./tests/scripts/postgres.sh fresh "$bench_postgres" >/dev/null
  (
    export ZARNITH_TEST_POSTGRES="$PWD/$bench_postgres"
    "$bench" hello 100000 1 20000
    "$bench" ingest 10000 1 2000
    "$bench" fanout 64 10 1
    "$bench" cross-instance 100 1
    "$bench" idle-memory 1000
  )
  stop_bench_postgres
  trap - EXIT INT TERM
}

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(format ci bench package asan tsan fuzz)
for preset in "${presets[@]}"; do
  case "$preset" in
    format) ./scripts/check-format.sh ;;
    fuzz) ./scripts/fuzz.sh 15 ;;
    bench) server_benchmarks ;;
    package) package_check ;;
    *) run_preset "$preset" ;;
  esac
done
echo "=== all tests passed"
