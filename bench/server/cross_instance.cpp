// SPDX-License-Identifier: Apache-2.0
#include "bench/server/ServerBench.h"

namespace zarnith::server::bench {
namespace {

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Puts of 4 KiB sent one at a time by a device of `from`, each timed from its sending until a
// device of `to` has it whole. `from` and `to` may be one server.
std::vector<double> deviceToDevice(const InProcessServer& from, const InProcessServer& to, int puts, int run) {
    BenchDevice sender(from.wsUrl());
    sender.greet(from.token(), "sender", "sender.txt");
    BenchDevice receiver(to.wsUrl());
    receiver.greet(to.token(), "receiver", "receiver.txt");
    // The sender is sent nothing for its own puts; whatever comes is read, so that nothing backs up.
    asio::co_spawn(sharedWorkerPool(), keepReading(sender.connection()), asio::detached);
    std::vector<double> latencies;
    for (int i = 0; i < puts; ++i) {
        const std::string path = numbered("latency/%05d.bin", i);
        const std::string content = randomBytes(4096, static_cast<std::uint64_t>(run) * 100'000 + i);
        std::string text = Messages::putText(path, firstTime + i, Sha256::of(content), content);
        const auto sent = steady_clock::now();
        sender.send(std::move(text));
        const boost::json::object message = receiver.receive("the put at the other device");
        const double seconds = secondsSince(sent);
        if (Messages::stringMember(message, "type") != "put" || Messages::stringMember(message, "path") != path)
            fail("the receiver expected the put of " + path + ", got " +
                 boost::json::serialize(message).substr(0, 200));
        latencies.push_back(seconds);
    }
    return latencies;
}

struct Latencies {
    std::vector<double> all;
    void add(const std::vector<double>& more) { all.insert(all.end(), more.begin(), more.end()); }
    double medianMs() const { return median(all) * 1000; }
    double p95Ms() const { return percentile(all, 0.95) * 1000; }
};

}  // namespace

int crossInstance(int puts, int runs) {
    QuietLog quiet;
    const std::vector<Backend> stores = backends();
    if (std::find(stores.begin(), stores.end(), Backend::postgres) == stores.end())
        return 0;  // the note said why
    Latencies across, onePostgres, embedded;
    for (int run = 0; run <= runs; ++run) {
        std::vector<double> acrossRun, onePostgresRun, embeddedRun;
        // Fresh servers each time: a device greeting a space that holds files is sent them all.
        {
            InProcessServer first(Backend::postgres);
            InProcessServer second(first, SameDatabase{});
            acrossRun = deviceToDevice(first, second, puts, run);
        }
        {
            InProcessServer server(Backend::postgres);
            onePostgresRun = deviceToDevice(server, server, puts, run);
        }
        {
            InProcessServer server(Backend::embedded);
            embeddedRun = deviceToDevice(server, server, puts, run);
        }
        if (run == 0)
            continue;  // warm-up
        across.add(acrossRun);
        onePostgres.add(onePostgresRun);
        embedded.add(embeddedRun);
    }
    constexpr double targetMs = 50;
    std::printf(
        "cross-instance, %d puts of 4 KiB one at a time from a device on instance A to a device on "
        "instance B over one PostgreSQL database: median %.1f ms, 95th percentile %.1f ms from the put sent "
        "until B's device has it (target median at most %.0f ms: %.2f of it); the same two devices on one "
        "instance over PostgreSQL: median %.1f ms, 95th percentile %.1f ms; floor, on one server over the "
        "embedded store: median %.1f ms, 95th percentile %.1f ms (%d runs of %d puts)\n",
        puts, across.medianMs(), across.p95Ms(), targetMs, across.medianMs() / targetMs, onePostgres.medianMs(),
        onePostgres.p95Ms(), embedded.medianMs(), embedded.p95Ms(), runs, puts);
    std::fflush(stdout);
    return 0;
}

}  // namespace zarnith::server::bench
