#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets (the fuzz preset: clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for SECONDS over a scratch copy of its seed corpus in fuzz/corpus/<target>; the
# repository's corpus is never written. Fails on any crash, leak, broken check or timeout, and
# keeps the input that caused it in <build>/fuzz-findings/.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (default: 30 seconds, every target)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(handle_message_fuzz server_manifest_fuzz base64_fuzz safe_file_url_fuzz device_request_fuzz)
build=${ZARNITH_FUZZ_BUILD_DIR:-build/fuzz}

max_len() {
  case $1 in
    handle_message_fuzz | server_manifest_fuzz | device_request_fuzz) echo 65536 ;;
    base64_fuzz) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

echo "=== fuzz: build ($(date +%T))"
[ -f "$build/CMakeCache.txt" ] || cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zarnith-fuzz-XXXXXX")
# The message target lays out a sync folder per input and flushes every file it receives: tmpfs
# keeps that cheap.
sandbox_base=${TMPDIR:-/tmp}
[ -w /dev/shm ] && sandbox_base=/dev/shm
sandbox=$(mktemp -d "$sandbox_base/zarnith-fuzz-sandbox-XXXXXX")
trap 'rm -rf "$scratch" "$sandbox"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ZARNITH_FUZZ_TMPDIR=$sandbox

failed=()
for target in "${targets[@]}"; do
  echo "=== fuzz: $target for ${seconds}s ($(date +%T))"
  work=$scratch/$target
  mkdir -p "$work/corpus" "$work/findings"
  cp fuzz/corpus/"$target"/* "$work/corpus/"
  options=(-max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=30 -rss_limit_mb=2048
           -print_final_stats=1 -artifact_prefix="$work/findings/")
  [ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")
  if "$build/fuzz/$target" "${options[@]}" "$work/corpus" >"$work/log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    echo "$target: ${runs:-?} executions, no findings"
  else
    failed+=("$target")
    tail -n 60 "$work/log"
    mkdir -p "$build/fuzz-findings"
    cp "$work/findings/"* "$build/fuzz-findings/" 2>/dev/null || true
    echo "$target: FAILED; inputs kept in $build/fuzz-findings/ (replay: $build/fuzz/$target <input>)"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "=== fuzz: findings in ${failed[*]}"
  exit 1
fi
echo "=== fuzz: all targets ran clean"
