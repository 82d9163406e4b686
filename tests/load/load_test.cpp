// SPDX-License-Identifier: Apache-2.0
// A folder of 100,000 small files synchronised from scratch against the loopback server, then 1,000
// files changed and 1,000 only touched at once. Every file must reach the server once with its
// hash, the client's memory must stay far below the folder's content, and the unchanged-hash rule
// must hold back every touched file. The server runs in a child process so that the memory it
// spends keeping every message is not counted as the client's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "protocol/Base64.h"
#include "sync/SyncClient.h"
#include "tests/support/EngineHarness.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/PipeLines.h"
#include "tests/support/TempDir.h"

namespace zarnith {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::readLine;
using testing::ReceivedMessage;
using testing::writeLine;

constexpr int fileCount = 100'000;
constexpr int filesPerFolder = 1'000;
// Every hundredth file gets new content; the file fifty places further on is only touched.
constexpr int changeStride = 100;
constexpr int touchOffset = 50;
constexpr int changedCount = fileCount / changeStride;
constexpr std::int64_t firstTime = 1'600'000'000;  // seconds; every file starts with this time
constexpr std::int64_t laterTime = firstTime + 100;
const std::string sentinel = "zz-sentinel.txt";
const std::string token = "load-test-token";

constexpr auto patience = 5min;  // waits for events; generous for a loaded machine

std::string relativeName(int index) {
    char name[40];
    std::snprintf(name, sizeof name, "d%03d/file-%06d.bin", index / filesPerFolder, index);
    return name;
}

// Seeded so that the test and its checks agree on every byte: 8 bytes to 4 KiB, about 200 MB in all.
std::string contentOf(int index, int version) {
    std::mt19937_64 generator(static_cast<std::uint64_t>(index) * 2 + static_cast<std::uint64_t>(version));
    const std::size_t size = 8 + generator() % 4089;
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at < size; at += 8) {
        const std::uint64_t word = generator();
        std::memcpy(bytes.data() + at, &word, std::min<std::size_t>(8, size - at));
    }
    return bytes;
}

void setTime(const std::filesystem::path& file, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

long statusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::size_t length = std::strlen(field);
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, length, field) == 0)
            return std::stol(line.substr(length));
    return -1;
}

// --- The server's side, in the child process ---------------------------------------------------

struct PutRecord {
    std::string path;
    std::string hash;
    std::int64_t mtime = 0;
    bool intact = false;  // the hash is that of the bytes the message carried
};

// What the server received, taken in message by message, kept small: the messages themselves stay
// in the loopback server.
struct Ledger {
    std::size_t taken = 0;
    std::vector<std::string> helloPaths;
    std::size_t hellos = 0;
    std::vector<PutRecord> puts;

    void take(const ReceivedMessage& message) {
        ++taken;
        const auto* object = message.json.if_object();
        const auto* type = object ? object->if_contains("type") : nullptr;
        if (!type || !type->is_string())
            return;
        if (type->get_string() == "hello") {
            ++hellos;
            helloPaths.clear();
            if (const auto* manifest = object->if_contains("manifest"); manifest && manifest->is_object())
                for (const auto& member : manifest->get_object())
                    helloPaths.emplace_back(member.key());
        } else if (type->get_string() == "put") {
            PutRecord record;
            record.path = std::string(object->at("path").as_string());
            record.hash = std::string(object->at("hash").as_string());
            record.mtime = object->at("mtime_ns").to_number<std::int64_t>();
            const auto data = Base64::decode(object->at("data").as_string());
            record.intact = data && SyncClient::sha256Hex(*data) == record.hash;
            puts.push_back(std::move(record));
        }
    }
};

// Takes in every message that arrived since the last call and waits until `done` holds.
bool awaitLedger(LoopbackServer& server, Ledger& ledger, const std::function<bool(const Ledger&)>& done) {
    if (done(ledger))
        return true;
    std::size_t index = 0;
    const auto found = server.waitForMessage(
        [&](const ReceivedMessage& message) {
            if (index++ == ledger.taken)
                ledger.take(message);
            return done(ledger);
        },
        patience);
    return found.has_value() || done(ledger);
}

[[noreturn]] void serve(int commands, int replies) {
    {
        LoopbackServer server;
        server.setManifestResponse(503, "{}");
        Ledger ledger;
        writeLine(replies, std::to_string(server.port()));
        for (std::string line = readLine(commands); !line.empty(); line = readLine(commands)) {
            std::istringstream command(line);
            std::string verb, argument;
            command >> verb >> argument;
            if (verb == "request-all") {
                // The server lacks every file the greeting lists, so it asks for all of them.
                awaitLedger(server, ledger, [](const Ledger& l) { return l.hellos > 0; });
                boost::json::array paths;
                for (const auto& path : ledger.helloPaths)
                    paths.emplace_back(path);
                server.sendText(boost::json::serialize(boost::json::object{{"type", "request"}, {"paths", paths}}));
                writeLine(replies, std::to_string(paths.size()));
            } else if (verb == "await-puts") {
                const std::size_t count = std::stoul(argument);
                awaitLedger(server, ledger, [&](const Ledger& l) { return l.puts.size() >= count; });
                writeLine(replies, std::to_string(ledger.puts.size()));
            } else if (verb == "await-put") {
                const bool arrived = awaitLedger(
                    server, ledger, [&](const Ledger& l) { return !l.puts.empty() && l.puts.back().path == argument; });
                writeLine(replies, arrived ? "yes" : "no");
            } else if (verb == "manifest") {
                // Serves the server's own view while verifying, and an error otherwise, so that a
                // verification can only run when the test has made sure every put has arrived.
                server.serveOwnManifest(argument == "on");
                server.setManifestResponse(argument == "on" ? 200 : 503, "{}");
                writeLine(replies, "ok");
            } else if (verb == "report") {
                awaitLedger(server, ledger, [](const Ledger&) { return true; });
                std::ofstream out(argument);
                out << server.connectionCount() << ' ' << ledger.hellos << ' ' << ledger.puts.size() << '\n';
                for (const auto& put : ledger.puts)
                    out << put.path << '\t' << put.hash << '\t' << put.mtime << '\t' << put.intact << '\n';
                out.close();
                writeLine(replies, "ok");
            }
        }
    }
    std::_Exit(0);
}

// The parent's handle on the server process.
class ServerProcess {
public:
    ServerProcess() {
        int toServer[2], fromServer[2];
        if (::pipe(toServer) != 0 || ::pipe(fromServer) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toServer[1]);  // so that the parent's close ends the command loop
            ::close(fromServer[0]);
            serve(toServer[0], fromServer[1]);
        }
        ::close(toServer[0]);
        ::close(fromServer[1]);
        commands_ = toServer[1];
        replies_ = fromServer[0];
        port_ = readLine(replies_);
    }
    ~ServerProcess() {
        ::close(commands_);
        ::close(replies_);
        ::waitpid(pid_, nullptr, 0);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::string wsUrl() const { return "ws://127.0.0.1:" + port_ + "/ws"; }
    std::string ask(const std::string& command) {
        writeLine(commands_, command);
        return readLine(replies_);
    }

private:
    pid_t pid_ = -1;
    int commands_ = -1;
    int replies_ = -1;
    std::string port_;
};

// --- The client's side ---------------------------------------------------------------------------

// The engine's log, kept small: 100,000 "Sent " lines are only counted.
class LogCollector {
public:
    void add(const std::string& line) {
        std::lock_guard lock(mutex_);
        if (line.starts_with("Sent "))
            ++sent_;
        else
            lines_.push_back(line);
        changed_.notify_all();
    }
    bool waitFor(const std::string& line) {
        return waitFor([&](const std::string& candidate) { return candidate == line; });
    }
    bool waitFor(const std::function<bool(const std::string&)>& matches) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return std::any_of(lines_.begin(), lines_.end(), matches); });
    }
    std::size_t sentLines() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::size_t sent_ = 0;
};

std::map<std::string, std::string> folderHashes(const std::filesystem::path& folder) {
    std::map<std::string, std::string> hashes;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            hashes[entry.path().lexically_relative(folder).string()] =
                SyncClient::sha256Hex(testing::readFile(entry.path()));
    return hashes;
}

// The summary of a pass that sent `count` files. Its reason may be an earlier request's: a request
// that arrives while the previous scanner still verifies makes that scanner run once more.
std::function<bool(const std::string&)> isScanSummary(int count) {
    const std::string ending = "): " + std::to_string(count) + " sent, 0 deleted.";
    return [ending](const std::string& line) { return line.starts_with("Local scan (") && line.ends_with(ending); };
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Load, HundredThousandFilesFromScratchThenAThousandChanged) {
    ServerProcess server;  // forked first, while this process has a single thread
    testing::TempDir work;
    const std::filesystem::path folder = work / "sync";

    auto clock = std::chrono::steady_clock::now();
    std::uint64_t contentBytes = 0;
    for (int i = 0; i < fileCount; ++i) {
        const std::string content = contentOf(i, 0);
        contentBytes += content.size();
        testing::writeFile(folder / relativeName(i), content);
        setTime(folder / relativeName(i), firstTime);
    }
    const double writeSeconds = secondsSince(clock);

    // The scans are started by hand, so that each one's summary line tells when it is over.
    SyncTiming timing = testing::fastTiming();
    timing.stableReadSettle = 0ms;
    timing.safetyRescanInterval = 24h;
    timing.delayedVerification = 24h;
    timing.verificationGate = 0ms;
    SyncRuntime runtime;
    runtime.timing = timing;
    runtime.watchFolder = false;
    LogCollector log;
    auto client = SyncClient::create(
        SyncConfig{folder.string(), server.wsUrl(), "load", token}, [&log](const std::string& line) { log.add(line); },
        [](bool) {}, [] {}, runtime);

    const long idleKib = statusKib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak is measured from here

    clock = std::chrono::steady_clock::now();
    client->start();
    const long startedKib = statusKib("VmRSS:");  // the manifest and hashes of 100,000 files
    ASSERT_EQ(server.ask("request-all"), std::to_string(fileCount));
    ASSERT_EQ(server.ask("await-puts " + std::to_string(fileCount)), std::to_string(fileCount));
    const double initialSeconds = secondsSince(clock);

    // The client's own verification finds every upload in the server's manifest.
    clock = std::chrono::steady_clock::now();
    ASSERT_EQ(server.ask("manifest on"), "ok");
    client->requestLocalScan("verify");
    ASSERT_TRUE(log.waitFor("Server verification OK: " + std::to_string(fileCount) + " file(s)."));
    ASSERT_EQ(server.ask("manifest off"), "ok");
    const double verifySeconds = secondsSince(clock);

    for (int i = 0; i < fileCount; i += changeStride) {
        testing::writeFile(folder / relativeName(i), contentOf(i, 1));
        setTime(folder / relativeName(i), laterTime);
        setTime(folder / relativeName(i + touchOffset), laterTime);
    }
    clock = std::chrono::steady_clock::now();
    client->requestLocalScan("load");
    // Touched files count as sent: the rule that skips them reports them as in agreement.
    ASSERT_TRUE(log.waitFor(isScanSummary(2 * changedCount)));
    // Messages arrive in order on the one connection: once a later put is in, the pass's are too.
    testing::writeFile(folder / sentinel, "last");
    client->requestLocalScan("sentinel");
    ASSERT_TRUE(log.waitFor(isScanSummary(1)));
    ASSERT_EQ(server.ask("await-put " + sentinel), "yes");
    const double changeSeconds = secondsSince(clock);

    ASSERT_EQ(server.ask("manifest on"), "ok");
    client->requestLocalScan("verify again");
    ASSERT_TRUE(log.waitFor("Server verification OK: " + std::to_string(changedCount + 1) + " file(s)."));
    const long peakKib = statusKib("VmHWM:");
    // Taken before the stop, which may end the connection task with "Operation canceled".
    const auto lines = log.lines();

    client->stop();
    std::weak_ptr<SyncClient> released = client;
    client.reset();
    ASSERT_TRUE(testing::eventually([&] { return released.expired(); }, 60s));

    const std::filesystem::path reportFile = work / "report.txt";
    ASSERT_EQ(server.ask("report " + reportFile.string()), "ok");
    std::ifstream report(reportFile);
    std::size_t connections = 0, hellos = 0, putCount = 0;
    report >> connections >> hellos >> putCount;
    report.ignore();
    std::vector<PutRecord> puts;
    for (std::string line; std::getline(report, line);) {
        std::istringstream fields(line);
        PutRecord put;
        std::string mtime, intact;
        std::getline(fields, put.path, '\t');
        std::getline(fields, put.hash, '\t');
        std::getline(fields, mtime, '\t');
        std::getline(fields, intact);
        put.mtime = std::stoll(mtime);
        put.intact = intact == "1";
        puts.push_back(std::move(put));
    }
    ASSERT_EQ(puts.size(), putCount);
    // A reconnection would resend and re-greet; the figures below hold for one connection.
    EXPECT_EQ(connections, 1u);
    EXPECT_EQ(hellos, 1u);

    // From scratch: each file exactly once, intact, with its content's hash and its time.
    ASSERT_GE(puts.size(), static_cast<std::size_t>(fileCount));
    std::map<std::string, int> initial;
    for (int i = 0; i < fileCount; ++i) {
        const PutRecord& put = puts[static_cast<std::size_t>(i)];
        ++initial[put.path];
        EXPECT_TRUE(put.intact) << put.path;
        EXPECT_EQ(put.mtime, firstTime * 1'000'000'000) << put.path;
    }
    EXPECT_EQ(initial.size(), static_cast<std::size_t>(fileCount)) << "some file was sent twice, another never";
    for (int i = 0; i < fileCount; i += 997)  // a sample: the full comparison with the folder follows
        EXPECT_EQ(initial.count(relativeName(i)), 1u) << relativeName(i);

    // The burst: exactly the changed files, each once, then the sentinel; no touched file.
    std::map<std::string, int> burst;
    for (std::size_t i = fileCount; i < puts.size(); ++i) {
        ++burst[puts[i].path];
        EXPECT_TRUE(puts[i].intact) << puts[i].path;
    }
    EXPECT_EQ(puts.size(), static_cast<std::size_t>(fileCount + changedCount + 1));
    for (int i = 0; i < fileCount; i += changeStride) {
        EXPECT_EQ(burst[relativeName(i)], 1) << relativeName(i) << " changed";
        EXPECT_EQ(burst.count(relativeName(i + touchOffset)), 0u) << relativeName(i + touchOffset) << " only touched";
    }
    EXPECT_EQ(burst[sentinel], 1);
    EXPECT_EQ(puts.back().path, sentinel);

    // The server's view (the last put of each path) is the folder.
    std::map<std::string, std::string> serverView;
    for (const auto& put : puts)
        serverView[put.path] = put.hash;
    const auto folderView = folderHashes(folder);
    EXPECT_EQ(serverView.size(), folderView.size());
    EXPECT_TRUE(serverView == folderView) << "the server's content differs from the folder's";

    for (const auto& line : lines)
        EXPECT_FALSE(line.starts_with("Send failed") || line.starts_with("Connection error")) << line;
    EXPECT_EQ(log.sentLines(), static_cast<std::size_t>(fileCount + changedCount + 1));

    const double peakAboveIdleMib = static_cast<double>(peakKib - idleKib) / 1024.0;
    const double contentMib = static_cast<double>(contentBytes) / (1 << 20);
    std::cout << "load: " << fileCount << " files, " << contentMib << " MiB written in " << writeSeconds << " s\n"
              << "load: initial sync " << initialSeconds << " s from start to the last put at the server (" << fileCount
              << " puts)\n"
              << "load: verification of " << fileCount << " uploads " << verifySeconds << " s\n"
              << "load: " << changedCount << " changed + " << changedCount << " touched: " << changeSeconds << " s, "
              << (puts.size() - fileCount - 1) << " puts\n"
              << "load: client resident memory " << (startedKib - idleKib) / 1024
              << " MiB above idle after start, peak " << peakAboveIdleMib << " MiB above idle (" << idleKib / 1024
              << " MiB idle, " << peakKib / 1024 << " MiB peak)\n";
    ::testing::Test::RecordProperty("initial_sync_seconds", std::to_string(initialSeconds));
    ::testing::Test::RecordProperty("peak_rss_above_idle_mib", std::to_string(peakAboveIdleMib));

    // The bookkeeping of 100,000 paths, the greeting, the request and the server's manifest take
    // 130 to 160 MiB at the peak here. The folder's content is 196 MiB, so holding all of it, or
    // leaking each file's bytes or message, goes past this bound.
    EXPECT_LT(peakAboveIdleMib, 300.0) << "the client's memory grows with the folder's content";
}

}  // namespace
}  // namespace zarnith
