// SPDX-License-Identifier: Apache-2.0
// The engine's own initiative, measured on a real folder:
//   engine_bench idle-pass DIR [RUNS]   a scan pass that finds nothing to do, against
//                                       find DIR -type f -printf '%T@ %p\n', alternating in one run
//   engine_bench save-latency [SAVES]   from closing a saved file to its put at a loopback server,
//                                       with the real watcher and the standard timings
//   engine_bench idle-cpu [SECONDS]     processor time the engine uses while the folder is idle,
//                                       between safety rescans
//   engine_bench start DIR [RUNS]       the longest pause of the thread that calls start() (the
//                                       window's) while the engine reads DIR, against the time the
//                                       reading takes; and start to greeting with the hash cache,
//                                       a second start on the unchanged folder against the first
//   engine_bench known-memory DIR       the resident memory of a process that runs only the engine,
//                                       once it knows every file of DIR (connected, the start's
//                                       reading done, safety rescans going on), beside the target
#include <fcntl.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "sync/SyncClient.h"
#include "tests/support/EngineHarness.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RunTask.h"
#include "tests/support/SyncClientProbe.h"

extern char** environ;

using namespace zarnith;
using namespace std::chrono;

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <class F>
double secondsOf(F&& work) {
    const auto started = steady_clock::now();
    work();
    return duration<double>(steady_clock::now() - started).count();
}

void runFind(const std::string& folder) {
    const char* argv[] = {"find", folder.c_str(), "-type", "f", "-printf", "%T@ %p\n", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child;
    if (posix_spawnp(&child, "find", &actions, nullptr, const_cast<char**>(argv), environ) == 0)
        waitpid(child, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
}

SyncRuntime standardRuntime(bool watch) {
    SyncRuntime runtime;
    runtime.watchFolder = watch;
    return runtime;
}

int idlePass(const std::string& folder, int runs) {
    auto engine = SyncClient::create(
        {folder, "ws://127.0.0.1:9/ws", "bench", ""}, [](const std::string&) {}, [](bool) {}, [] {},
        standardRuntime(false));
    SyncClientProbe probe(*engine);
    SyncClient::Bookkeeping known;
    known.knownManifest = probe.buildManifest();
    probe.restoreBookkeeping(known);
    TaskControl task(sharedWorkerPool().get_executor());
    std::vector<double> ours, theirs, ratios;
    for (int i = 0; i <= runs; ++i) {
        const double pass = secondsOf([&] { testing::runTask(probe.scanLocalChanges("bench", task)); });
        const double find = secondsOf([&] { runFind(folder); });
        if (i == 0)
            continue;  // warm-up
        ours.push_back(pass);
        theirs.push_back(find);
        ratios.push_back(pass / find);
    }
    std::printf("idle pass, %zu files: %.3f s, find %.3f s, ratio %.2f (median of %d)\n", known.knownManifest.size(),
                median(ours), median(theirs), median(ratios), runs);
    return 0;
}

int saveLatency(int saves) {
    testing::LoopbackServer server;
    testing::EngineHarness engine(server.wsUrl(), standardRuntime(true));
    engine.client().start();
    if (!engine.waitForLine("Connected.", seconds(30)))
        return 1;
    std::vector<double> latencies;
    for (int i = 0; i < saves; ++i) {
        // Past the watcher's batching interval, so that each save meets a quiet folder as a user's would.
        std::this_thread::sleep_for(milliseconds(700));
        const std::string name = "save-" + std::to_string(i) + ".txt";
        const auto closed = steady_clock::now();
        testing::writeFile(engine / ("sync/" + name), "content of save " + std::to_string(i));
        const auto put = server.waitForMessage(
            [&](const testing::ReceivedMessage& m) {
                return m.text.find("\"path\":\"" + name + "\"") != std::string::npos;
            },
            seconds(30));
        if (!put)
            return 1;
        latencies.push_back(duration<double, std::milli>(steady_clock::now() - closed).count());
    }
    std::printf("save to put, %d saves: median %.0f ms, min %.0f ms, max %.0f ms\n", saves, median(latencies),
                *std::min_element(latencies.begin(), latencies.end()),
                *std::max_element(latencies.begin(), latencies.end()));
    return 0;
}

double processorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int idleCpu(int seconds) {
    testing::LoopbackServer server;
    testing::EngineHarness engine(server.wsUrl(), standardRuntime(true));
    for (int i = 0; i < 1000; ++i)
        testing::writeFile(engine / ("sync/folder-" + std::to_string(i % 20) + "/file-" + std::to_string(i)), "x");
    engine.client().start();
    if (!engine.waitForLine("Connected.", std::chrono::seconds(30)))
        return 1;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The server side runs in this process too; it is idle as well, so what is measured is all idle.
    const double before = processorSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = processorSeconds() - before;
    std::printf("idle for %d s (1,000 files, connected, no safety rescan due): %.3f s of processor time\n", seconds,
                used);
    return 0;
}

// A start on `folder` by this thread, which then ticks like an event loop until the greeting has
// reached the server: the time to the greeting and the longest gap between ticks, start() included.
struct StartFigures {
    double startCall = 0;
    double toGreeting = 0;
    double longestPause = 0;
};

StartFigures timeStart(const std::string& folder, const std::filesystem::path& hashCache) {
    testing::LoopbackServer server;
    SyncRuntime runtime = standardRuntime(true);
    runtime.hashCacheFile = hashCache;
    auto engine = SyncClient::create(
        {folder, server.wsUrl(), "bench", "token"}, [](const std::string&) {}, [](bool) {}, [] {}, runtime);
    const auto started = steady_clock::now();
    auto lastTick = started;
    engine->start();
    StartFigures figures;
    figures.startCall = duration<double>(steady_clock::now() - started).count();
    while (server.connectionCount() == 0) {
        const auto tick = steady_clock::now();
        figures.longestPause = std::max(figures.longestPause, duration<double>(tick - lastTick).count());
        lastTick = tick;
        std::this_thread::sleep_for(milliseconds(1));
    }
    figures.toGreeting = duration<double>(steady_clock::now() - started).count();
    engine->stop();
    return figures;
}

int startFigures(const std::string& folder, int runs) {
    const std::filesystem::path cache =
        std::filesystem::temp_directory_path() / ("engine-bench-" + std::to_string(getpid()));
    std::vector<double> calls, pauses, readings, firsts, seconds, ratios;
    for (int i = 0; i <= runs; ++i) {
        std::filesystem::remove_all(cache);
        const StartFigures uncached = timeStart(folder, {});
        const StartFigures first = timeStart(folder, cache / "content-hashes.sqlite3");
        const StartFigures second = timeStart(folder, cache / "content-hashes.sqlite3");
        if (i == 0)
            continue;  // warm-up: the folder's pages in memory, as on a machine in use
        calls.push_back(uncached.startCall * 1e3);
        pauses.push_back(uncached.longestPause * 1e3);
        readings.push_back(uncached.toGreeting);
        firsts.push_back(first.toGreeting);
        seconds.push_back(second.toGreeting);
        ratios.push_back(second.toGreeting / first.toGreeting);
    }
    std::filesystem::remove_all(cache);
    std::printf(
        "start on %s: start() returned in %.1f ms; longest pause of the calling thread %.1f ms (target < 50 ms) while the reading took "
        "%.3f s, all of which the caller waited before; start to greeting with the hash cache: first %.3f s, "
        "second on the unchanged folder %.3f s, ratio %.3f (target <= 0.1) (medians of %d)\n",
        folder.c_str(), median(calls), median(pauses), median(readings), median(firsts), median(seconds),
        median(ratios), runs);
    return 0;
}

long statusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    }
    return -1;
}

// In a process of its own (spawned by knownMemory), so that the server's side and what it received
// count nowhere: the engine as the window runs it, with the hash cache and the watcher, sampled
// every 100 ms for 9 s once connected, across three safety rescans. Prints the memory before the
// start, the median and the highest sample, and the peak, in KiB.
int knownMemoryChild(const std::string& folder, const std::string& url) {
    const std::filesystem::path cache =
        std::filesystem::temp_directory_path() / ("engine-bench-memory-" + std::to_string(getpid()));
    SyncRuntime runtime = standardRuntime(true);
    runtime.hashCacheFile = cache / "content-hashes.sqlite3";
    runtime.timing.safetyRescanInterval = seconds(3);
    std::atomic<bool> connected{false};
    auto engine = SyncClient::create(
        {folder, url, "bench", "token"},
        [&](const std::string& line) { connected = connected || line == "Connected."; }, [](bool) {}, [] {}, runtime);
    const long idleKib = statusKib("VmRSS:");
    engine->start();
    const auto deadline = steady_clock::now() + seconds(300);
    while (!connected && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    if (!connected)
        return 1;
    std::vector<double> samples;
    for (int i = 0; i < 90; ++i) {
        std::this_thread::sleep_for(milliseconds(100));
        samples.push_back(static_cast<double>(statusKib("VmRSS:")));
    }
    const long peakKib = statusKib("VmHWM:");
    engine->stop();
    std::filesystem::remove_all(cache);
    std::printf("%ld %.0f %.0f %ld\n", idleKib, median(samples), *std::max_element(samples.begin(), samples.end()),
                peakKib);
    return 0;
}

int knownMemory(const std::string& folder) {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        files += entry.is_regular_file() ? 1 : 0;
    testing::LoopbackServer server;
    const std::string url = server.wsUrl();
    int out[2];
    if (::pipe(out) != 0)
        return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {"engine_bench", "known-memory-child", folder.c_str(), url.c_str(), nullptr};
    pid_t child;
    const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0)
        return 1;
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    long idleKib = 0, knownKib = 0, highestKib = 0, peakKib = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(text.c_str(), "%ld %ld %ld %ld", &idleKib, &knownKib, &highestKib, &peakKib) != 4)
        return 1;
    std::printf(
        "resident memory with %zu files known: %.1f MiB (target <= 64 MiB; median over 9 s with safety rescans "
        "every 3 s, highest %.1f MiB); %.1f MiB before the start, peak during the start %.1f MiB\n",
        files, knownKib / 1024.0, highestKib / 1024.0, idleKib / 1024.0, peakKib / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "idle-pass" && argc >= 3)
        return idlePass(argv[2], argc > 3 ? std::stoi(argv[3]) : 5);
    if (mode == "save-latency")
        return saveLatency(argc > 2 ? std::stoi(argv[2]) : 50);
    if (mode == "idle-cpu")
        return idleCpu(argc > 2 ? std::stoi(argv[2]) : 20);
    if (mode == "start" && argc >= 3)
        return startFigures(argv[2], argc > 3 ? std::stoi(argv[3]) : 5);
    if (mode == "known-memory" && argc >= 3)
        return knownMemory(argv[2]);
    if (mode == "known-memory-child" && argc >= 4)
        return knownMemoryChild(argv[2], argv[3]);
    std::cerr
        << "usage: engine_bench idle-pass DIR [RUNS] | save-latency [SAVES] | idle-cpu [SECONDS] | start DIR [RUNS]"
           " | known-memory DIR\n";
    return 2;
}
