#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, checks the layout and licence lines ("format"), builds everything and
# runs every test: the full build with warnings as errors, then the engine under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, then 15 seconds of each fuzz target ("fuzz"
# among the arguments runs only that step). The server's benchmarks print their figures after the
# full build ("bench"), and the Debian packages are built and checked from it ("package").
#
# The tests labelled "wait-bound" spend their time waiting (on child servers, restarts, the disk),
# not computing: each build's share of them runs in the background beside the next step that can
# take it (a build, the packages, the fuzzers), never beside the benchmarks or another test step.
# The run ends with a table of its steps and how long each took.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
run_started=$(date +%s)
logs=$(mktemp -d "${TMPDIR:-/tmp}/zarnith-test-XXXXXX")

step_names=()
step_seconds=()
step_results=()
current_step=
current_started=0
record_step() {  # NAME SECONDS RESULT
  step_names+=("$1")
  step_seconds+=("$2")
  step_results+=("$3")
}

# Runs one step in the foreground; a failure ends the run (set -e), and the exit trap records it.
step() {  # NAME COMMAND...
  local name=$1
  shift
  echo "=== $name ($(date +%T))"
  current_step=$name
  current_started=$(date +%s)
  "$@"
  record_step "$name" $(($(date +%s) - current_started)) passed
  current_step=
}

# The background suite: at most one at a time, started when a step that can take it begins.
queued_name=
queued_preset=
background_pid=
background_name=
background_started=0
queue_wait_bound() {  # PRESET
  queued_name="$1 tests (wait-bound)"
  queued_preset=$1
}
start_queued() {  # BESIDE
  [ -n "$queued_name" ] || return 0
  finish_background
  background_name="$queued_name (beside $1)"
  background_started=$(date +%s)
  echo "=== $background_name: started ($(date +%T)), output in $logs/background.log"
  run_tests "$queued_preset" -L wait-bound >"$logs/background.log" 2>&1 &
  background_pid=$!
  queued_name=
}
finish_background() {
  [ -n "$background_pid" ] || return 0
  local rc=0 pid=$background_pid
  background_pid=
  wait "$pid" || rc=$?
  echo "=== $background_name: ended ($(date +%T))"
  if [ "$rc" -eq 0 ]; then
    tail -n 3 "$logs/background.log"
    record_step "$background_name" $(($(date +%s) - background_started)) passed
  else
    cat "$logs/background.log"
    record_step "$background_name" $(($(date +%s) - background_started)) "failed ($rc)"
    exit "$rc"
  fi
}

print_steps() {
  local rc=$?
  if [ -n "$current_step" ]; then
    record_step "$current_step" $(($(date +%s) - current_started)) "failed ($rc)"
  fi
  if [ -n "$background_pid" ]; then
    kill "$background_pid" 2>/dev/null || true
    record_step "$background_name" $(($(date +%s) - background_started)) stopped
  fi
  stop_bench_postgres
  echo
  echo "=== steps"
  printf '%-58s %8s  %s\n' step seconds result
  local i
  for i in "${!step_names[@]}"; do
    printf '%-58s %8s  %s\n' "${step_names[$i]}" "${step_seconds[$i]}" "${step_results[$i]}"
  done
  printf '%-58s %8s\n' "whole run, wall clock" $(($(date +%s) - run_started))
  rm -rf "$logs"
}
trap print_steps EXIT
trap 'exit 130' INT TERM

build_preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j"$jobs"
}

run_tests() {  # PRESET CTEST-ARGUMENTS...
  # A private session bus with an unlocked secret service, so that tests use the real keychain
  # without touching the user's own.
  dbus-run-session -- sh -c '
    printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    preset=$1; jobs=$2; shift 2
    exec ctest --preset "$preset" -j"$jobs" "$@"' sh "$1" "$jobs" "${@:2}"
}

# The server's figures, one run each, from the ci build: printed beside their targets, never a
# reason to fail unless the program itself fails. Each is taken on the embedded store and on a
# PostgreSQL server of the bench's own, stopped again however the run ends. PostgreSQL fills its
# spaces more slowly, so its hello and ingest take fewer files (their lines say so): the step stays
# near two minutes.
bench_postgres=build/ci/postgres-bench
bench_postgres_running=
stop_bench_postgres() {
  [ -n "$bench_postgres_running" ] || return 0
  ./tests/scripts/postgres.sh stop "$bench_postgres" >/dev/null 2>&1 || true
  bench_postgres_running=
}
server_benchmarks() {
  local bench=build/ci/bench/server_bench
  [ -x "$bench" ] || { echo "$bench was not built"; return 1; }
  bench_postgres_running=yes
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
}

step install ./scripts/install-deps.sh --with-test-tools

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(format ci bench package asan tsan fuzz)
for preset in "${presets[@]}"; do
  case "$preset" in
    format) step format ./scripts/check-format.sh ;;
    bench)
      # Figures taken on a quiet machine: the queued suite waits for the next step.
      finish_background
      step "server benchmarks" server_benchmarks
      ;;
    package)
      start_queued packages
      step packages ./scripts/package-check.sh build/ci
      ;;
    fuzz)
      start_queued fuzz
      step fuzz ./scripts/fuzz.sh 15
      ;;
    *)
      start_queued "$preset build"
      step "$preset build" build_preset "$preset"
      # Test steps never share the machine with each other.
      finish_background
      step "$preset tests" run_tests "$preset" -LE wait-bound
      queue_wait_bound "$preset"
      ;;
  esac
done
if [ -n "$queued_name" ]; then
  start_queued "nothing"
fi
finish_background
echo "=== all tests passed"
