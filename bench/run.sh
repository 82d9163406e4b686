#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the benchmark data and binaries, then times each figure against its baseline command as
# whole processes, side by side (A B A B ...), and prints a table of medians and ratios.
#
#   bench/run.sh            every row
#   bench/run.sh manifest   only the rows whose name contains "manifest"
#   bench/run.sh server     only the server's figures (likewise engine, transfer, system, in-process)
#
# RUNS (default 5) counted runs per command after one warm-up each; BENCH_DATA (default bench/out)
# holds the generated folders, BENCH_BUILD (default build/bench) the build.
# To add a figure: build its binary (add it to bench_targets), make its data, and add a `row` line.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
data=${BENCH_DATA:-$repo/bench/out}
build=${BENCH_BUILD:-$repo/build/bench}
runs=${RUNS:-5}
only=${1:-}
bench_targets=(files_bench engine_bench transfer_bench server_bench system_bench)

cmake --preset dev -B "$build" >/dev/null
cmake --build "$build" --target "${bench_targets[@]}" -j2 >/dev/null
bin=$build/bench

# The server's figures make their own data.
if [[ $only != server ]]; then
    echo "Generating data under $data (once; reused afterwards)..." >&2
    python3 "$repo/bench/make_trees.py" small "$data/small"
    python3 "$repo/bench/make_trees.py" large "$data/large"
    python3 "$repo/bench/make_trees.py" base64 "$data/base64"
fi

# Wall seconds of one run of a shell command, its output discarded.
seconds() {
    local start=$EPOCHREALTIME
    if ! bash -c "$1" >/dev/null 2>&1; then
        echo "command failed: $1" >&2
        exit 1
    fi
    local end=$EPOCHREALTIME
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", e - s }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-34s %12s %12s %8s %8s\n' "figure" "ours (s)" "baseline (s)" "ratio" "target"

# row NAME COMMAND BASELINE_COMMAND [TARGET_RATIO]
# The ratio is the median of the run-by-run ratios, which holds when the machine's speed drifts.
row() {
    local name=$1 command=$2 baseline=$3 target=${4:--}
    [[ -n $only && $name != *"$only"* ]] && return 0
    seconds "$command" >/dev/null
    seconds "$baseline" >/dev/null
    local ours=() theirs=() ratios=() a b
    for ((i = 0; i < runs; i++)); do
        a=$(seconds "$command")
        b=$(seconds "$baseline")
        ours+=("$a")
        theirs+=("$b")
        ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')")
    done
    printf '%-34s %12.3f %12.3f %8.2f %8s\n' "$name" "$(median "${ours[@]}")" "$(median "${theirs[@]}")" \
        "$(median "${ratios[@]}")" "$target"
}

row "manifest, 100,000 files" \
    "$bin/files_bench manifest $data/small" \
    "find $data/small -type f -printf '%T@ %p\n'" 1.5
row "content hashes, 10,000 files, 1 GiB" \
    "$bin/files_bench hashes $data/large" \
    "find $data/large -type f -print0 | xargs -0 -n 500 -P 2 openssl dgst -sha256" 1.2
# The engine holds a whole file and its base64 text in memory; the baseline streams through a small
# buffer, so these two rows include reading and first touching ~450 MiB that the baseline never has.
row "base64 encode, 192 MiB" \
    "$bin/files_bench base64-encode $data/base64/blob.bin" \
    "base64 -w0 $data/base64/blob.bin"
row "base64 decode, 192 MiB" \
    "$bin/files_bench base64-decode $data/base64/blob.b64" \
    "base64 -d $data/base64/blob.b64"

if [[ -z $only || $only == in-process ]]; then
    echo
    echo "In-process throughput (no baseline):"
    "$bin/files_bench" --benchmark_min_time=0.2 2>/dev/null | grep -E '^(sha256|base64|fileTime|put)'
fi

# Figures measured inside one process against their limit, each printed with what it is compared to.
if [[ -z $only || $only == engine ]]; then
    echo
    echo "Engine (target: idle pass at most 1.5x find; save to put median at most 300 ms; no processor time while idle):"
    "$bin/engine_bench" idle-pass "$data/small" "$runs"
    "$bin/engine_bench" save-latency 50
    "$bin/engine_bench" idle-cpu 20
    echo
    echo "Memory (target: resident memory with 100,000 files known at most 64 MiB; before the compact index 172 MiB):"
    "$bin/engine_bench" known-memory "$data/small"
    echo
    echo "Start (target: the calling thread never paused 50 ms or more; a second start on an unchanged folder at most 0.1x the first):"
    "$bin/engine_bench" start "$data/large" "$runs"
    "$bin/engine_bench" start "$data/small" "$runs"
fi
if [[ -z $only || $only == transfer ]]; then
    echo
    echo "Transfers (target: within 2x of one core's sha256 + base64 of the same file; peak memory at most 64 MiB above idle,"
    echo "also for the largest file one message carries; before uploads streamed from the file: 256 MiB and 192 MiB, 1.00x the file):"
    # Each run times the limit right before its transfer, so the ratio holds when the machine's speed drifts.
    # The limit touches no new memory, while a transfer must fill a file-sized buffer (upload) or a new
    # file (apply), whose first touch costs far more on some virtual machines than on a desktop; the
    # last column times that alone for the same bytes with dd, in the same runs, to show how much.
    transfer() {
        local mode=$1 mib=$2 blob=$data/transfer-$2.bin limits=() walls=() ratios=() fresh=() line memory touch
        [[ -f $blob ]] || head -c $((mib << 20)) /dev/urandom >"$blob"
        if [[ $mode == upload ]]; then
            touch="dd if=$blob of=/dev/null bs=${mib}M count=1"
        else
            touch="dd if=$blob of=$data/transfer-copy.bin bs=4M conv=fsync && rm $data/transfer-copy.bin"
        fi
        for ((i = 0; i < runs; i++)); do
            fresh+=("$(seconds "$touch")")
            limits+=("$(seconds "openssl dgst -sha256 $blob && openssl base64 -in $blob -out /dev/null")")
            line=$("$bin/transfer_bench" "$mode" "$mib")
            walls+=("$(awk '{ print $4 }' <<<"$line")")
            memory=$(sed -n 's/.*peak memory \(.*\)$/\1/p' <<<"$line")
            ratios+=("$(awk -v a="${walls[-1]}" -v b="${limits[-1]}" 'BEGIN { printf "%.3f", a / b }')")
        done
        printf '%-7s %3s MiB: %.3f s, limit %.3f s, ratio %.2f (target 2), peak memory %s; first touch of the bytes alone: %.3f s\n' \
            "$mode" "$mib" "$(median "${walls[@]}")" "$(median "${limits[@]}")" "$(median "${ratios[@]}")" "$memory" \
            "$(median "${fresh[@]}")"
    }
    transfer upload 256
    transfer upload 192
    transfer apply 192
fi
if [[ -z $only || $only == server ]]; then
    echo
    echo "Server (targets: a greeting in step with 100,000 files reconciled within 1 s; 5,000 puts of 4 KiB a second,"
    echo "durable; a 64 MiB put to 10 devices within 2x its time to one; at most 100 KiB per idle device; at most"
    echo "64 MiB above idle while a 192 MiB put reaches 10 devices):"
    # Each figure times its limit in the same run, alternating with it where it has one of its own.
    "$bin/server_bench" hello 100000 "$runs"
    "$bin/server_bench" ingest 10000 "$runs"
    "$bin/server_bench" fanout 64 10 "$runs"
    "$bin/server_bench" idle-memory 1000
    "$bin/server_bench" forward-memory 192 10
    "$bin/server_bench" --benchmark_min_time=0.2 2>/dev/null | grep -E '^(reconcile|readHello)'
fi
if [[ -z $only || $only == system ]]; then
    echo
    echo "Whole system, two devices through the real server, each beside the hashing limit and a plain copy of the"
    echo "same files in the same run (targets: 100,000 small files at most 30 s and within 10x hashing; 10,000 files"
    echo "of 1 GiB within 3x hashing, receiving device's processor time at most 1.5x the sender's; 10,000 new files"
    echo "moved in at 2,000 files/s or more):"
    "$bin/system_bench" initial "$data/small" "${SYSTEM_GIVE_UP:-900}" || true
    "$bin/system_bench" initial "$data/large" "${SYSTEM_GIVE_UP:-900}" || true
    "$bin/system_bench" moved 10000 "${SYSTEM_GIVE_UP:-900}" || true
fi
