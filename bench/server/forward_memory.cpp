// SPDX-License-Identifier: Apache-2.0
#include "bench/server/ServerBench.h"

namespace zarnith::server::bench {
namespace {

// Reads `/proc/<pid>/status` and returns the number after `field:` in kilobytes. `stol` skips the
// spaces before the number and stops at the ` kB` unit. Fails when no line carries the field.
long statusKib(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);) {
        // `rfind(prefix, 0) == 0` is a starts-with test, and the colon in the prefix keeps a
        // longer field name from matching.
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    fail(std::string("no ") + field + " for process " + std::to_string(pid));
}

// zarnith-server as a user runs it, over a store the bench lays out with one token: its memory is
// then the server's alone.
long forwardingPeakKib(Backend backend, const Upload& upload, std::size_t receivers) {
    // The folder outlives the server process started below, so an embedded store's files stay in
    // place for the whole run.
    TempDir folder;
    std::string url;
    std::vector<std::string> where;
    std::unique_ptr<Store> store;
    // An embedded store is opened directly at the data folder. PostgreSQL gets a fresh database
    // that is migrated before it is opened.
    if (backend == Backend::embedded) {
        where = {"--data", (folder / "data").string()};
        auto opened = SqliteStore::open(folder / "data");
        if (!opened)
            fail("cannot open a store: " + opened.error().message());
        store = std::move(*opened);
    } else {
        url = testing::postgres::freshDatabase("bench");
        std::string detail;
        if (auto migrated = PostgresStore::migrate(url, detail); !migrated)
            fail("cannot lay out " + url + ": " + migrated.error().message() + " " + detail);
        auto opened = PostgresStore::open(url, detail);
        if (!opened)
            fail("cannot open " + url + ": " + opened.error().message() + " " + detail);
        store = std::move(*opened);
        where = {"--store", url};
    }
    // Only the token's digest goes into the store. The raw token is what the devices greet with.
    const std::string token = Tokens::generate();
    if (const std::error_code error = store->addToken("bench", space, Tokens::digest(token)))
        fail("cannot add a token: " + error.message());
    // The bench's own handle is closed before the server starts, so the store is held only by the
    // server process.
    store.reset();

    // Listening on port 0 lets the system choose a port, which is then read from the server's
    // `serving` log line.
    std::vector<std::string> arguments = {ZARNITH_SERVER_PROGRAM, "serve", "--listen", "127.0.0.1:0"};
    arguments.insert(arguments.end(), where.begin(), where.end());
    Child server = start(arguments, 2);
    long peakKib = 0;
    {
        LineCounter log(server.output, "reconciled ");
        const std::string serving = log.first("serving ");
        const auto at = serving.find("ws://127.0.0.1:");
        if (at == std::string::npos)
            fail("no address in: " + serving);
        const std::string wsUrl = "ws://127.0.0.1:" + std::to_string(std::stoi(serving.substr(at + 15))) + "/ws";
        {
            BenchDevice sender(wsUrl);
            sender.greet(token, "sender", "sender.txt");
            std::vector<std::unique_ptr<BenchDevice>> devices;
            for (std::size_t i = 0; i < receivers; ++i) {
                devices.push_back(std::make_unique<BenchDevice>(wsUrl));
                devices.back()->greet(token, "receiver-" + std::to_string(i), "receiver-" + std::to_string(i) + ".txt");
            }
            // The pause lets the greetings settle before the baseline is taken.
            std::this_thread::sleep_for(milliseconds(500));
            // The peak from here on: writing 5 resets it to what the process holds now.
            std::ofstream("/proc/" + std::to_string(server.pid) + "/clear_refs") << "5";
            // Resident memory right after the reset is the idle baseline that the peak is measured
            // against.
            const long idleKib = statusKib(server.pid, "VmRSS");
            std::vector<std::shared_ptr<CountingSink>> sinks;
            std::vector<std::future<Arrival>> arrivals;
            for (auto& device : devices) {
                sinks.push_back(std::make_shared<CountingSink>());
                // Readers are in place before the put is queued, as in the fan-out timing.
                arrivals.push_back(
                    asio::co_spawn(sharedWorkerPool(), arrival(device->connection(), sinks.back()), asio::use_future));
            }
            sender.connection()->queueText(Messages::put(upload.path, firstTime, upload.hash, upload.bytes));
            for (std::size_t i = 0; i < receivers; ++i) {
                if (arrivals[i].wait_for(minutes(5)) != std::future_status::ready)
                    fail("a device never had the put whole");
                const Arrival got = arrivals[i].get();
                if (!got.message || sinks[i]->count != upload.size || sinks[i]->tail != "\"}")
                    fail("a device got " + std::to_string(sinks[i]->count) + " bytes of a put of " +
                         std::to_string(upload.size));
            }
            // `VmHWM` is the peak since the reset, so subtracting the idle level leaves the growth
            // caused by forwarding.
            peakKib = statusKib(server.pid, "VmHWM") - idleKib;
        }
        // The devices have disconnected at the end of the block above. The server is stopped while
        // the line counter still reads its output.
        stop(server);
    }
    ::close(server.output);
    // Each PostgreSQL run leaves a fresh database behind, and it is dropped here. `WITH (FORCE)`
    // ends any sessions still connected to it.
    if (backend == Backend::postgres) {
        PGconn* conn = PQconnectdb(testing::postgres::serverUrl().c_str());
        PQclear(PQexec(conn, ("DROP DATABASE IF EXISTS " + databaseOf(url) + " WITH (FORCE)").c_str()));
        PQfinish(conn);
    }
    return peakKib;
}

}  // namespace

int forwardMemory(int mib, int receivers) {
    QuietLog quiet;
    Upload upload;
    upload.path = "shared/big.bin";
    // 192 MiB is the most one message carries, less the put's own members: the file is cut to fit.
    const std::uint64_t frame = Messages::putSize(upload.path, firstTime, std::string(64, '0'), 0);
    // The room left in one message is turned into file bytes at three for every four characters.
    // With 1000 bytes of room, 250 groups of four give 750 bytes.
    const std::uint64_t largest = (ServerLimits{}.maxMessage - frame) / 4 * 3;
    // The requested size in bytes is capped at the largest file that fits, so `fileSize` can be
    // below `mib` MiB.
    const std::size_t fileSize = std::min<std::size_t>(static_cast<std::size_t>(mib) << 20, largest);
    upload.bytes = std::make_shared<const std::string>(randomBytes(fileSize, 64));
    upload.hash = Sha256::of(*upload.bytes);
    upload.size = Messages::putSize(upload.path, firstTime, upload.hash, upload.bytes->size());
    // Each backend runs the whole server separately, so each peak is measured from its own idle
    // level.
    for (const Backend backend : backends()) {
        const long peakKib = forwardingPeakKib(backend, upload, static_cast<std::size_t>(receivers));
        std::printf(
            "forwarding a %d MiB put (a file of %zu bytes) to %d devices, %s: zarnith-server's peak memory "
            "%.1f MiB above idle (target at most 64 MiB)\n",
            mib, fileSize, receivers, nameOf(backend), static_cast<double>(peakKib) / 1024.0);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace zarnith::server::bench
