// SPDX-License-Identifier: Apache-2.0
#include "bench/server/ServerBench.h"

namespace zarnith::server::bench {
namespace {

// Both durations are in seconds, counted from the moment the put was queued at the sender. `whole`
// is the latest arrival across all receivers. `firstOut` is the earliest first byte any receiver
// saw.
struct Forwarded {
    double whole = 0;     // the put sent until the last device has it whole
    double firstOut = 0;  // until the first byte reaches a device: the upload and its commit
};

// Starts a fresh server on `backend`, greets one sender and `receivers` receiving devices, queues
// a single put and waits for every receiver. Each receiver's arrival coroutine is spawned before
// the put is queued, so no byte can reach a device before something is reading it. Each receiver
// gets at most five minutes.
Forwarded forwardTo(Backend backend, const Upload& upload, std::size_t receivers) {
    InProcessServer server(backend);
    BenchDevice sender(server.wsUrl());
    sender.greet(server.token(), "sender", "sender.txt");
    std::vector<std::unique_ptr<BenchDevice>> devices;
    for (std::size_t i = 0; i < receivers; ++i) {
        devices.push_back(std::make_unique<BenchDevice>(server.wsUrl()));
        devices.back()->greet(server.token(), "receiver-" + std::to_string(i),
                              "receiver-" + std::to_string(i) + ".txt");
    }
    // Sinks are shared because each arrival coroutine keeps one while this loop later reads its
    // counts.
    std::vector<std::shared_ptr<CountingSink>> sinks;
    std::vector<std::future<Arrival>> arrivals;
    for (auto& device : devices) {
        sinks.push_back(std::make_shared<CountingSink>());
        arrivals.push_back(
            asio::co_spawn(sharedWorkerPool(), arrival(device->connection(), sinks.back()), asio::use_future));
    }
    // The clock starts before `queueText`, so the cost of queueing the put is part of both
    // results.
    const auto sent = steady_clock::now();
    sender.connection()->queueText(Messages::put(upload.path, firstTime, upload.hash, upload.bytes));
    Forwarded result;
    // `last` starts at `sent` so the maximum is never earlier than the send. `first` starts at the
    // largest time point so the minimum picks the earliest `firstByte`.
    steady_clock::time_point last = sent, first = steady_clock::time_point::max();
    for (std::size_t i = 0; i < receivers; ++i) {
        if (arrivals[i].wait_for(minutes(5)) != std::future_status::ready)
            fail("a device never had the put whole");
        const Arrival got = arrivals[i].get();
        const CountingSink& sink = *sinks[i];
        // A device passes when it got a message, the byte count equals the predicted put size, its
        // head matches the put's text up to where the content starts, and its last two characters
        // are the closing `"}`.
        if (!got.message || sink.count != upload.size || !sink.head.starts_with(upload.head) || sink.tail != "\"}")
            fail("a device got " + std::to_string(sink.count) + " bytes of a put of " + std::to_string(upload.size));
        last = std::max(last, got.at);
        first = std::min(first, sink.firstByte);
    }
    // `duration<double>` counts seconds, so both fields are fractional seconds.
    result.whole = duration<double>(last - sent).count();
    result.firstOut = duration<double>(first - sent).count();
    return result;
}

}  // namespace

int fanout(int mib, int receivers, int runs) {
    QuietLog quiet;
    Upload upload;
    upload.path = "shared/big.bin";
    // `mib << 20` turns MiB into bytes: 8 gives 8388608. The one upload is reused across every
    // backend and run.
    upload.bytes = std::make_shared<const std::string>(randomBytes(static_cast<std::size_t>(mib) << 20, 64));
    upload.hash = Sha256::of(*upload.bytes);
    // This is the put text with empty content. Dropping its closing two characters, the same `"}`
    // the tail check expects, leaves the prefix that any put of this path, time and hash begins
    // with.
    const std::string empty = Messages::putText(upload.path, firstTime, upload.hash, "");
    upload.head = empty.substr(0, empty.size() - 2);
    // This is the full length of the put message, which each sink's byte count must equal.
    upload.size = Messages::putSize(upload.path, firstTime, upload.hash, upload.bytes->size());
    for (const Backend backend : backends()) {
        std::vector<double> many, one, ratios, firstOut, firstOutOne;
        // Round 0 is a warm-up, so `runs` + 1 rounds are made and the first is dropped.
        for (int run = 0; run <= runs; ++run) {
            const Forwarded single = forwardTo(backend, upload, 1);
            const Forwarded all = forwardTo(backend, upload, static_cast<std::size_t>(receivers));
            if (run == 0)
                continue;
            many.push_back(all.whole);
            one.push_back(single.whole);
            // The ratio is taken per run and its median reported, which can differ from the ratio
            // of the two medians.
            ratios.push_back(all.whole / single.whole);
            firstOut.push_back(all.firstOut);
            firstOutOne.push_back(single.firstOut);
        }
        std::printf(
            "fan-out, a %d MiB put to %d devices, %s: %.3f s until the last has it whole; to one device "
            "%.3f s; %.2fx it (target at most 2x); the upload and its commit, until the first byte went out: "
            "%.3f s (%.3f s with one device) (median of %d)\n",
            mib, receivers, nameOf(backend), median(many), median(one), median(ratios), median(firstOut),
            median(firstOutOne), runs);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace zarnith::server::bench
