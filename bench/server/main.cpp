// SPDX-License-Identifier: Apache-2.0
// zarnith-server under load, each figure printed beside its target and a limit timed in the same run:
//   server_bench hello [FILES] [RUNS] [PGFILES]   a greeting whose manifest matches a space of FILES
//                                             files (PGFILES on PostgreSQL), from the hello sent until
//                                             the server has reconciled it; the server's parts and a
//                                             floor of the same work beside it
//   server_bench ingest [FILES] [RUNS] [PGFILES]  FILES puts of 4 KiB from one device over one
//                                             WebSocket, from the first sent until the store holds the
//                                             last; beside the same files written by a plain loop
//   server_bench fanout [MIB] [DEVICES] [RUNS]  one put forwarded to DEVICES devices, until the last
//                                             has it whole; beside the same put to one device
//   server_bench cross-instance [PUTS] [RUNS]  4 KiB puts one at a time from a device on one server
//                                             instance to a device on another over one PostgreSQL
//                                             database; beside the same through one server
//   server_bench idle-memory [DEVICES]        the real zarnith-server's resident memory per greeted
//                                             idle device; beside a bare Beast WebSocket server's
//   server_bench forward-memory [MIB] [DEVICES]  the real zarnith-server's peak memory above idle
//                                             while one device's put reaches DEVICES others
// Every server but the last two runs in this process, once over a SqliteStore in a fresh folder on the
// disk and once over a PostgresStore in a fresh database on the server whose folder
// ZARNITH_TEST_POSTGRES names (tests/scripts/postgres.sh); without it the PostgreSQL lines are
// skipped.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "bench/server/ServerBench.h"

using namespace zarnith::server::bench;

namespace {

// A count from the command line, at least 1.
int argument(int argc, char** argv, int index, int fallback) {
    return std::max(1, argc > index ? std::stoi(argv[index]) : fallback);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "bare-websocket-server")
        return bareServer();
    // Keeps the bench's own messages when standard error is pointed elsewhere.
    if (FILE* saved = ::fdopen(::dup(2), "w"))
        report = saved;
    std::signal(SIGPIPE, SIG_IGN);
    if (mode == "hello")
        return hello(argument(argc, argv, 2, 100'000), argument(argc, argv, 3, 5),
                     argument(argc, argv, 4, argument(argc, argv, 2, 100'000)));
    if (mode == "ingest")
        return ingest(argument(argc, argv, 2, 10'000), argument(argc, argv, 3, 5),
                      argument(argc, argv, 4, argument(argc, argv, 2, 10'000)));
    if (mode == "fanout")
        return fanout(argument(argc, argv, 2, 64), argument(argc, argv, 3, 10), argument(argc, argv, 4, 5));
    if (mode == "forward-memory")
        return forwardMemory(argument(argc, argv, 2, 192), argument(argc, argv, 3, 10));
    if (mode == "cross-instance")
        return crossInstance(argument(argc, argv, 2, 200), argument(argc, argv, 3, 3));
    if (mode == "idle-memory")
        return idleMemory(static_cast<std::size_t>(argument(argc, argv, 2, 1000)));
    if (!mode.empty() && !mode.starts_with("--")) {
        std::fprintf(
            stderr,
            "usage: server_bench hello [FILES] [RUNS] [PGFILES] | ingest [FILES] [RUNS] [PGFILES] | "
            "fanout [MIB] [DEVICES] [RUNS] | forward-memory [MIB] [DEVICES] | cross-instance [PUTS] [RUNS] | idle-memory [DEVICES] | "
            "[--benchmark_...]\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
