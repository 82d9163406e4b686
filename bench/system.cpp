// SPDX-License-Identifier: Apache-2.0
// The whole system: two devices, each an engine in a process of its own with the program's own
// timings, through the real zarnith-server on the embedded store, on real folders. Each figure is
// printed beside the machine's limit measured in the same run.
//
//   system_bench initial TREE [GIVE_UP_S]   TREE copied into device A's folder, B empty: time from
//                                           A's start until B holds every file with A's content
//   system_bench moved COUNT [GIVE_UP_S]    both connected and idle; COUNT new small files moved into
//                                           A's folder in one rename: time until B holds them all
//   system_bench device FOLDER URL TOKEN    one device (used by the two above)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>

#include "protocol/Messages.h"
#include "protocol/Sha256.h"
#include "sync/SyncClient.h"
#include "sync/WebSocket.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace zarnith;
using Seconds = std::chrono::duration<double>;

namespace {

// Child mode. Each engine log line goes to stdout under a mutex and is flushed at once, so the
// parent's reader sees it straight away. The other two callbacks do nothing, and pause blocks
// until a signal, such as the parent's SIGTERM, ends the process.
int runDevice(const std::string& folder, const std::string& url, const std::string& token) {
    std::mutex out;
    auto engine = SyncClient::create(
        SyncConfig{folder, url, "bench-device", token},
        [&out](const std::string& line) {
            std::lock_guard lock(out);
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        },
        [](bool) {}, [] {});
    engine->start();
    for (;;)
        ::pause();
}

// Processor seconds (user + system) a process has used so far, from /proc.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The search uses the last ')' because the command name inside the parentheses can itself
    // contain spaces or parentheses. The text after ") " starts at field 3. If there is no ')',
    // the result is 0.
    const auto end = text.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    // Counting from 3, fields 14 and 15 are user and system time in clock ticks. For example, 250
    // + 50 ticks at 100 ticks per second give 3.0 s.
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15)
            ticks += std::stod(field);
        if (i == 15)
            break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A line of /proc/PID/status in kB (VmRSS:, VmHWM:), in MiB.
double memoryMiB(pid_t pid, std::string_view key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key))
            return std::stod(line.substr(key.size())) / 1024;
    return 0;
}

// A device process whose log lines are counted as they come.
class DeviceProcess {
public:
    // Forks a child that re-executes this binary in device mode with stdout on the pipe. dup2
    // leaves the new descriptor 1 without O_CLOEXEC, so it survives exec. The parent closes its
    // write end, so the reader sees end of file once the child exits.
    DeviceProcess(const std::string& self, const fs::path& folder, const std::string& url, const std::string& token) {
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(pipeEnds[1], 1);
            ::execl(self.c_str(), self.c_str(), "device", folder.c_str(), url.c_str(), token.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(pipeEnds[1]);
        // Counts "Received " and "Sent " lines. Known routine lines are dropped, and only the
        // first 20 other lines are kept for the report.
        reader_ = std::thread([this, fd = pipeEnds[0]] {
            FILE* in = ::fdopen(fd, "r");
            char* line = nullptr;
            std::size_t capacity = 0;
            // getline keeps each line's newline. The loop ends at end of file or on a read error.
            for (ssize_t length; (length = ::getline(&line, &capacity, in)) > 0;) {
                const std::string_view text(line, static_cast<std::size_t>(length));
                if (text.starts_with("Received "))
                    ++received;
                else if (text.starts_with("Sent "))
                    ++sent;
                else if (!text.starts_with("Deleted") && !text.starts_with("Local scan") &&
                         !text.starts_with("Server verification OK")) {
                    std::lock_guard lock(mutex_);
                    if (others_.size() < 20)
                        others_.emplace_back(text);
                }
            }
            std::free(line);
            std::fclose(in);
        });
    }
    // The order matters: signal the child, reap it, and only then join. The join returns only
    // after the pipe reaches end of file, which follows the child's exit.
    ~DeviceProcess() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        reader_.join();
    }
    pid_t pid() const { return pid_; }
    // Returns a copy taken under the lock, because the reader thread appends concurrently.
    std::vector<std::string> otherLines() const {
        std::lock_guard lock(mutex_);
        return others_;
    }

    // These counters are written by the reader thread and polled from the main thread, hence
    // atomic.
    std::atomic<std::size_t> received{0};
    std::atomic<std::size_t> sent{0};

private:
    pid_t pid_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<std::string> others_;
};

// Maps each regular file's path, relative to root in generic form, to its Sha256 result. Files
// whose names start with ".zarnith" are skipped.
std::map<std::string, std::string> hashesOf(const fs::path& root) {
    std::map<std::string, std::string> hashes;
    std::vector<char> buffer(1 << 20);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".zarnith"))
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        Sha256 digest;
        // The gcount test also hashes the final partial read, which sets failbit while still
        // returning bytes.
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
            digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
        hashes.emplace(fs::relative(entry.path(), root).generic_string(), digest.finish());
    }
    return hashes;
}

// The limits of the same machine in the same run: reading and hashing every file on one core, and
// a plain copy of the tree.
struct Limits {
    double hashing = 0;
    double copy = 0;
};

// Hashes every file in the tree, then copies it into scratch, timing each step. The copy is
// removed afterwards.
Limits limitsOf(const fs::path& tree, const fs::path& scratch) {
    Limits limits;
    auto start = std::chrono::steady_clock::now();
    hashesOf(tree);
    limits.hashing = Seconds(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    fs::copy(tree, scratch, fs::copy_options::recursive);
    limits.copy = Seconds(std::chrono::steady_clock::now() - start).count();
    fs::remove_all(scratch);
    return limits;
}

// complete is false when the wait gave up. seconds is then the time waited.
struct Outcome {
    double seconds = 0;
    bool complete = false;
};

// Waits until B has logged `count` received files, or gives up.
// With ZARNITH_BENCH_TRACE set, prints A's sent and B's received files every half second.
Outcome waitForReceived(const DeviceProcess& a, const DeviceProcess& b, std::size_t count,
                        std::chrono::steady_clock::time_point start, double giveUp) {
    // Polls every 5 ms. Trace lines are printed at 0.5 s steps of elapsed time measured from
    // start.
    const bool trace = std::getenv("ZARNITH_BENCH_TRACE") != nullptr;
    double nextTrace = 0;
    for (;;) {
        const double elapsed = Seconds(std::chrono::steady_clock::now() - start).count();
        if (trace && elapsed >= nextTrace) {
            std::printf("  %6.1f s: A sent %zu, B received %zu (B sent %zu)\n", elapsed, a.sent.load(),
                        b.received.load(), b.sent.load());
            nextTrace += 0.5;
        }
        // The count is checked before the give-up time, so reaching it exactly at the limit still
        // counts as complete.
        if (b.received.load() >= count)
            return {elapsed, true};
        if (elapsed > giveUp)
            return {elapsed, false};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void report(const std::string& name, std::size_t files, const Outcome& outcome, const DeviceProcess& a,
            const DeviceProcess& b, const e2e::ServerProcess& server, const Limits& limits) {
    // Processor time is read after the wait, covering each process's whole life so far.
    const double cpuA = cpuSeconds(a.pid()), cpuB = cpuSeconds(b.pid()), cpuServer = cpuSeconds(server.pid());
    // Ratios are the measured time divided by each limit. For example, 12 s against a hashing
    // limit of 3 s gives a ratio of 4.0. When the wait gave up, the rate uses the files received
    // so far.
    if (outcome.complete)
        std::printf("%s: %.2f s (%.0f files/s); limits: hashing %.2f s (ratio %.1f), copy %.2f s (ratio %.1f)\n",
                    name.c_str(), outcome.seconds, static_cast<double>(files) / outcome.seconds, limits.hashing,
                    outcome.seconds / limits.hashing, limits.copy, outcome.seconds / limits.copy);
    else
        std::printf(
            "%s: gave up after %.0f s with %zu of %zu files on B (%.1f files/s); limits: hashing %.2f s, "
            "copy %.2f s\n",
            name.c_str(), outcome.seconds, b.received.load(), files,
            static_cast<double>(b.received.load()) / outcome.seconds, limits.hashing, limits.copy);
    std::printf("  processor time: device A %.2f s, server %.2f s, device B %.2f s (B/A %.2f)\n", cpuA, cpuServer, cpuB,
                cpuA > 0 ? cpuB / cpuA : 0.0);
    // VmHWM gives each process's peak resident memory, and VmRSS gives its current resident
    // memory.
    std::printf(
        "  resident memory, peak (now): device A %.1f (%.1f) MiB, server %.1f (%.1f) MiB, device B %.1f (%.1f) "
        "MiB\n",
        memoryMiB(a.pid(), "VmHWM:"), memoryMiB(a.pid(), "VmRSS:"), memoryMiB(server.pid(), "VmHWM:"),
        memoryMiB(server.pid(), "VmRSS:"), memoryMiB(b.pid(), "VmHWM:"), memoryMiB(b.pid(), "VmRSS:"));
    // The kept lines still end in their newline, so the format string adds none.
    for (const auto& line : a.otherLines())
        std::printf("  A: %s", line.c_str());
    for (const auto& line : b.otherLines())
        std::printf("  B: %s", line.c_str());
}

// When the maps differ, paths only on B are B's size minus the paths found on both sides. For
// example, A has 10, 2 are missing from B, and B has 9: that gives 9 − 8 = 1 on B only.
bool sameContent(const fs::path& a, const fs::path& b) {
    const auto left = hashesOf(a), right = hashesOf(b);
    if (left == right)
        return true;
    std::size_t missing = 0, differing = 0;
    for (const auto& [path, hash] : left) {
        const auto found = right.find(path);
        missing += found == right.end();
        differing += found != right.end() && found->second != hash;
    }
    std::printf("  CONTENT CHECK FAILED: %zu missing, %zu differing, %zu on B only\n", missing, differing,
                right.size() > left.size() - missing ? right.size() - (left.size() - missing) : 0);
    return false;
}

// Counts every regular file, including ".zarnith" ones, unlike hashesOf.
std::size_t countFiles(const fs::path& root) {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        count += entry.is_regular_file();
    return count;
}

// The server's memory for `count` more devices that greet in step with the space and then idle.
void idleDevices(const e2e::ServerProcess& server, const std::string& token, std::size_t count) {
    // Every idle device greets with the server's current manifest, so the server has nothing to
    // transfer. The count of "reconciled" events taken beforehand lets the wait expect exactly
    // count more.
    const Result<Manifest> manifest = server.manifest(token);
    if (!manifest) {
        std::printf("  idle devices: no manifest (%s)\n", manifest.error().message().c_str());
        return;
    }
    const std::size_t reconciledBefore = server.countEvents("reconciled");
    const double before = memoryMiB(server.pid(), "VmRSS:");
    const std::string address = server.wsUrl();
    const auto url = boost::urls::parse_uri(address);
    std::vector<std::shared_ptr<WebSocketConnection>> devices;
    for (std::size_t i = 0; i < count; ++i) {
        devices.push_back(openWebSocket(sharedWorkerPool().get_executor(), *url, TransportOptions{}));
        devices.back()->queueText(Messages::hello(token, "idle-" + std::to_string(i), *manifest));
    }
    // If not all the devices are reconciled, the last five server log lines are printed instead of
    // a figure.
    if (!server.waitForEvent("reconciled", reconciledBefore + count)) {
        std::printf("  idle devices: not all were greeted; the server's last words:\n");
        const auto lines = server.logLines();
        for (std::size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i)
            std::printf("    %s\n", lines[i].c_str());
        return;
    }
    // Waits two seconds after the last greeting before reading memory.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double after = memoryMiB(server.pid(), "VmRSS:");
    // Reports per-device memory in KiB. For example, 0.5 MiB over 10 devices is 51 KiB each.
    std::printf(
        "  server, space of %zu files, %zu idle devices greeted in step: %.2f MiB above the %.1f MiB before "
        "them, %.0f KiB each (target at most 1 MiB in all, 100 KiB each)\n",
        manifest->size(), count, after - before, before, (after - before) * 1024 / static_cast<double>(count));
    for (const auto& device : devices)
        device->close();
}

int runInitial(const std::string& self, const fs::path& tree, double giveUp) {
    testing::TempDir work;
    // Limits are measured before the server and devices start, so the processes do not compete
    // with them.
    const Limits limits = limitsOf(tree, work / "copy");
    const std::size_t files = countFiles(tree);
    fs::copy(tree, work / "a", fs::copy_options::recursive);
    fs::create_directories(work / "b");
    e2e::ServerProcess server;
    const std::string tokenA = server.addToken("a"), tokenB = server.addToken("b");
    server.start();
    DeviceProcess b(self, work / "b", server.wsUrl(), tokenB);
    // B is already running, and the clock starts before A is launched, so A's start-up and scan
    // are part of the figure.
    const auto start = std::chrono::steady_clock::now();
    DeviceProcess a(self, work / "a", server.wsUrl(), tokenA);
    const Outcome outcome = waitForReceived(a, b, files, start, giveUp);
    report("initial sync of " + tree.filename().string() + " (" + std::to_string(files) + " files), A to B", files,
           outcome, a, b, server, limits);
    if (!outcome.complete || !sameContent(work / "a", work / "b"))
        return 1;
    // Idle with every file known: the peak over the next safety rescan of each device, the peak
    // of the sync before it forgotten.
    for (const pid_t pid : {a.pid(), b.pid()})
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    std::this_thread::sleep_for(std::chrono::seconds(35));
    std::printf(
        "  idle, %zu files known, peak resident memory over a safety rescan: device A %.1f MiB, device B %.1f "
        "MiB (target 64 MiB)\n",
        files, memoryMiB(a.pid(), "VmHWM:"), memoryMiB(b.pid(), "VmHWM:"));
    // Ten idle devices then greet with B's token on the same server.
    idleDevices(server, tokenB, 10);
    return 0;
}

int runMoved(const std::string& self, std::size_t count, double giveUp) {
    testing::TempDir work;
    fs::create_directories(work / "a");
    fs::create_directories(work / "b");
    // Outside A's folder on the same disk, so that the move is one rename.
    const fs::path staged = work / "staged";
    for (std::size_t i = 0; i < count; ++i) {
        // Spreads the files over 100 subfolders. File i holds 1024 + i % 3072 copies of one letter
        // followed by i. For example, i = 3000 gives 4024 'k's and then "3000".
        const fs::path file = staged / ("d" + std::to_string(i % 100)) / ("new-" + std::to_string(i) + ".txt");
        fs::create_directories(file.parent_path());
        std::ofstream(file) << std::string(1024 + i % 3072, static_cast<char>('a' + i % 26)) << i;
    }
    const Limits limits = limitsOf(staged, work / "copy");
    e2e::ServerProcess server;
    const std::string tokenA = server.addToken("a"), tokenB = server.addToken("b");
    server.start();
    DeviceProcess b(self, work / "b", server.wsUrl(), tokenB);
    DeviceProcess a(self, work / "a", server.wsUrl(), tokenA);
    // Both greeted and idle: the engines' start-up is not part of the figure.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The clock starts just before the rename.
    const auto start = std::chrono::steady_clock::now();
    fs::rename(staged, work / "a/moved");
    const Outcome outcome = waitForReceived(a, b, count, start, giveUp);
    report(std::to_string(count) + " new files moved into A's folder, to B", count, outcome, a, b, server, limits);
    // Returns 0 only when B received every file and both folders hash the same.
    return outcome.complete && sameContent(work / "a", work / "b") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Line-buffered stdout makes each line leave the process at once, which the parent's pipe
    // reader depends on in device mode.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The binary's own path, which the device processes re-execute.
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "device" && argc == 5)
        return runDevice(argv[2], argv[3], argv[4]);
    // The give-up time is argv[3], defaulting to 600 s. Device mode returns before this, since its
    // argv[3] is a URL.
    const double giveUp = argc > 3 ? std::stod(argv[3]) : 600;
    if (mode == "initial" && argc > 2)
        return runInitial(self, argv[2], giveUp);
    if (mode == "moved" && argc > 2)
        return runMoved(self, std::stoul(argv[2]), giveUp);
    std::cerr << "usage: system_bench initial TREE [GIVE_UP_S] | moved COUNT [GIVE_UP_S]\n";
    return 2;
}
