#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the full build with warnings as
# errors, then the engine under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer,
# then 30 seconds of each fuzz target ("fuzz" among the arguments runs only that step).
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

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(ci asan tsan fuzz)
for preset in "${presets[@]}"; do
  if [ "$preset" = fuzz ]; then
    ./scripts/fuzz.sh 30
  else
    run_preset "$preset"
  fi
done
echo "=== all tests passed"
