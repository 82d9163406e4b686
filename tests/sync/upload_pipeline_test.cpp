// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <boost/json/parse.hpp>

#include "protocol/Base64.h"
#include "protocol/Messages.h"
#include "sync/SyncClient.h"
#include "tests/support/EngineHarness.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/SocketEngine.h"
#include "tests/support/TempDir.h"

namespace zarnith {
namespace {

using testing::EngineHarness;
using testing::eventually;
using testing::LoopbackServer;
using testing::ReceivedMessage;
using testing::writeFile;
using namespace std::chrono_literals;

// Exercises the upload pipeline end to end: files are written into the sync folder, a server
// request or a local scan starts the uploads, and the results are read back from the "put"
// messages the server received and from the engine's log lines. Each test narrows one bound, such
// as uploads or bytes in flight, the settle pause or the open-file limit. Each also uses the
// beforeSettlePause hook, which the engine calls with a file's relative path before a read's
// settle pause, to watch or disturb reads while they are under way.
std::string numbered(int i) {
    std::string digits = std::to_string(i);
    // Pads to three digits: 7 gives "f007.txt", 42 gives "f042.txt", and 1234, already longer,
    // gets no padding and gives "f1234.txt".
    return "f" + std::string(3 - std::min<std::size_t>(3, digits.size()), '0') + digits + ".txt";
}

// Keeps, in send order, the path of each sent message whose type is "put"; every text must parse
// as JSON with a "type" member, since parse and at throw otherwise.
std::vector<std::string> putPaths(const std::vector<std::string>& sent) {
    std::vector<std::string> paths;
    for (const std::string& text : sent) {
        const boost::json::value message = boost::json::parse(text);
        if (message.at("type") == "put")
            paths.emplace_back(message.at("path").as_string());
    }
    return paths;
}

// Unlike putPaths, answers false instead of throwing for a message that is not an object or lacks
// a "type" member.
bool isPut(const ReceivedMessage& message) {
    const auto* object = message.json.if_object();
    return object && object->contains("type") && object->at("type") == "put";
}

// A file still being written among many that hold still: each of the others goes out as its own
// read settles, and the busy one only once it holds still, whole, once. Asked for in the middle of
// a request, where files answered one after another would all wait behind it.
TEST(UploadPipelineTest, AFileStillBeingWrittenHoldsBackNoneOfTheOthers) {
    LoopbackServer server;
    SyncRuntime runtime = EngineHarness::runtimeWith(testing::fastTiming());
    runtime.watchFolder = false;
    runtime.timing.stableReadSettle = 5ms;
    runtime.timing.stableReadRetry = 1ms;
    // The busy file is held by the test, not by a count of attempts.
    runtime.timing.stableReadAttempts = 1'000'000;
    // Sixteen reads at once leave slots free while the busy file holds one, so the 200 steady
    // files keep flowing.
    runtime.timing.uploadsInFlight = 16;

    std::mutex writing;
    bool released = false;
    std::filesystem::path busy;
    // Until released, every read of busy.txt appends to it just before the settle pause, so each
    // attempt sees the file change and retries; the mutex keeps the release and the final read
    // below from interleaving with an append.
    runtime.beforeSettlePause = [&](const std::string& rel) {
        std::lock_guard lock(writing);
        if (rel != "busy.txt" || released)
            return;
        std::ofstream(busy, std::ios::app) << "more";
    };
    EngineHarness engine(server.wsUrl(), runtime);
    // Set only now because it depends on the engine's folder; the hook reads it by reference.
    busy = engine / "sync/busy.txt";
    engine.client().start();
    ASSERT_TRUE(engine.waitForLine("Connected."));

    std::vector<std::string> requested;
    for (int i = 0; i < 200; ++i) {
        writeFile(engine / ("sync/" + numbered(i)), "content of " + numbered(i));
        requested.push_back(numbered(i));
    }
    writeFile(busy, "start");
    // Index 100 puts the busy file in the middle of the request, ahead of a hundred files that
    // would all stall behind it if files were answered one after another.
    requested.insert(requested.begin() + 100, "busy.txt");
    server.sendText(Messages::request(requested));

    const auto putCount = [&] {
        const auto messages = server.messages();
        return std::count_if(messages.begin(), messages.end(), isPut);
    };
    ASSERT_TRUE(eventually([&] { return putCount() == 200; }));
    for (const ReceivedMessage& message : server.messages()) {
        if (isPut(message)) {
            EXPECT_NE(message.json.at("path").as_string(), "busy.txt") << "sent while it was still being written";
        }
    }

    std::string finalContent;
    {
        // Once released is set under the lock no further append can happen, so the content read
        // here is what the eventual put must carry.
        std::lock_guard lock(writing);
        released = true;
        finalContent = testing::readFile(busy);
    }
    const auto busyPut =
        server.waitForMessage([](const ReceivedMessage& m) { return isPut(m) && m.json.at("path") == "busy.txt"; });
    ASSERT_TRUE(busyPut);
    // A data field that fails to decode compares as empty and so fails against the written
    // content.
    EXPECT_EQ(Base64::decode(busyPut->json.at("data").as_string()).value_or(""), finalContent);
    EXPECT_EQ(putCount(), 201);
    std::set<std::string> sentOnce;
    for (const ReceivedMessage& message : server.messages()) {
        if (isPut(message)) {
            EXPECT_TRUE(sentOnce.emplace(message.json.at("path").as_string()).second) << message.text;
        }
    }
    // With the duplicate check above, each requested path was put exactly once and nothing else
    // was.
    EXPECT_EQ(sentOnce, std::set<std::string>(requested.begin(), requested.end()));
}

// However many files a pass finds, no more are read at once than the bounds allow, by count or by
// bytes held; and the bound is reached, so the settle pauses overlap.
TEST(UploadPipelineTest, ABurstLargerThanTheBoundsKeepsWithinThem) {
    // One bound under test: files and bytes set the count and byte limits in flight, and expected
    // is the peak number of concurrent reads they must produce.
    struct Case {
        const char* name;
        std::size_t files;
        std::uint64_t bytes;
        std::size_t expected;
    };
    constexpr std::size_t fileSize = 1000;
    // By count, 8 slots with a 1 GiB byte allowance give a peak of 8; by bytes, 64 slots but room
    // for 3000 bytes of 1000-byte files give a peak of 3.
    for (const Case& c : {Case{"by count", 8, 1 << 30, 8}, Case{"by bytes", 64, 3 * fileSize, 3}}) {
        SCOPED_TRACE(c.name);
        SyncRuntime runtime = testing::SocketEngine::quietRuntime();
        runtime.timing.uploadsInFlight = c.files;
        runtime.timing.uploadBytesInFlight = c.bytes;

        std::mutex mutex;
        std::condition_variable changed;
        std::size_t begun = 0;
        std::size_t mostInFlight = 0;
        std::function<std::size_t()> putsSent;
        runtime.beforeSettlePause = [&](const std::string&) {
            std::unique_lock lock(mutex);
            ++begun;
            // Reads begun minus puts sent counts unfinished reads: with 5 begun and 2 sent, 3 are
            // in flight.
            const std::size_t inFlight = begun - putsSent();
            mostInFlight = std::max(mostInFlight, inFlight);
            changed.notify_all();
            // The first read waits until the bound is reached, so that the test sees it reached.
            if (begun == 1)
                changed.wait_for(lock, 20s, [&] { return begun - putsSent() >= c.expected; });
        };
        testing::SocketEngine engine(runtime);
        // Assigned once the engine exists, since it reads the engine's sent messages; the hook
        // calls it through the captured reference.
        putsSent = [&] { return putPaths(engine.sentAfterGreeting()).size(); };
        ASSERT_TRUE(engine.start());
        for (int i = 0; i < 100; ++i)
            writeFile(engine.syncFolder() / numbered(i), std::string(fileSize, 'a'));
        engine.client().requestLocalScan("test");
        ASSERT_TRUE(engine.harness.waitForLine("Local scan (test): 100 sent, 0 deleted."));

        std::lock_guard lock(mutex);
        EXPECT_EQ(begun, 100u);
        // Equality checks both sides: the peak never exceeded the bound, and the bound was
        // actually reached.
        EXPECT_EQ(mostInFlight, c.expected);
        EXPECT_EQ(putPaths(engine.sentAfterGreeting()).size(), 100u);
    }
}

// A stop in the middle of a burst ends every read at once; nothing is sent and nothing further is
// read.
TEST(UploadPipelineTest, AStopDuringABurstEndsItAtOnceAndSendsNothing) {
    LoopbackServer server;
    SyncRuntime runtime = EngineHarness::runtimeWith(testing::fastTiming());
    runtime.watchFolder = false;
    // An hour-long settle keeps every started read in its pause, so none finishes by itself.
    runtime.timing.stableReadSettle = 1h;
    runtime.timing.uploadsInFlight = 16;
    std::atomic<int> begun{0};
    runtime.beforeSettlePause = [&](const std::string&) { ++begun; };
    EngineHarness engine(server.wsUrl(), runtime);
    engine.client().start();
    ASSERT_TRUE(engine.waitForLine("Connected."));
    for (int i = 0; i < 100; ++i)
        writeFile(engine / ("sync/" + numbered(i)), "held");
    engine.client().requestLocalScan("test");
    // 16 matches uploadsInFlight: the burst has filled its bound and all those reads sit in their
    // pause.
    ASSERT_TRUE(eventually([&] { return begun.load() == 16; }));

    engine.client().stop();
    // With reads paused for an hour, the engine can be released within 30 seconds only if stop
    // interrupts them.
    EXPECT_TRUE(engine.releaseEngine(30s)) << "a read of the stopped engine still runs";
    // Still 16: no read of the remaining 84 files started after the stop.
    EXPECT_EQ(begun.load(), 16);
    for (const std::string& line : engine.logLines())
        EXPECT_FALSE(line.starts_with("Send failed")) << line;
    const auto messages = server.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), isPut), 0);
}

// Where the process may open few files, a burst reads fewer at once rather than fail for want of
// descriptors.
TEST(UploadPipelineTest, ABurstKeepsWithinTheFilesTheProcessMayOpen) {
    testing::SocketEngine engine(testing::SocketEngine::quietRuntime());
    ASSERT_TRUE(engine.start());
    for (int i = 0; i < 600; ++i)
        writeFile(engine.syncFolder() / ("d" + std::to_string(i % 6)) / numbered(i), "content");

    std::size_t open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++open;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // The destructor puts the original limit back when the test ends, including when a failed
    // ASSERT returns early.
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{before};
    rlimit fewer = before;
    // A soft limit of 300 descriptors beyond those already open, far under the 600 files of the
    // burst; ASSERT_LT makes sure this really lowers it.
    fewer.rlim_cur = static_cast<rlim_t>(open + 300);
    ASSERT_LT(fewer.rlim_cur, before.rlim_cur);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fewer), 0);

    engine.client().requestLocalScan("test");
    EXPECT_TRUE(engine.harness.waitForLine("Local scan (test): 600 sent, 0 deleted."));
    for (const std::string& line : engine.harness.logLines())
        EXPECT_FALSE(line.starts_with("Send failed")) << line;
}

// A file too large for one message, among many that fit: said once, the others sent.
TEST(UploadPipelineTest, AFileTooLargeInABurstIsSaidOnceAndTheOthersGo) {
    SyncRuntime runtime = testing::SocketEngine::quietRuntime();
    // One message may hold 4096 bytes, so big.bin at 8000 bytes cannot be sent while "small" fits.
    runtime.timing.maxIncomingMessage = 4096;
    runtime.timing.uploadsInFlight = 4;
    testing::SocketEngine engine(runtime);
    ASSERT_TRUE(engine.start());
    for (int i = 0; i < 30; ++i)
        writeFile(engine.syncFolder() / numbered(i), "small");
    writeFile(engine.syncFolder() / "big.bin", std::string(8000, 'b'));
    engine.client().requestLocalScan("first");
    ASSERT_TRUE(engine.harness.waitForLine("Local scan (first): 30 sent, 0 deleted."));
    std::vector<std::string> paths = putPaths(engine.sentAfterGreeting());
    EXPECT_EQ(paths.size(), 30u);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "big.bin"), 0);

    writeFile(engine.syncFolder() / "later.txt", "later");
    engine.client().requestLocalScan("second");
    // The second scan meets big.bin again; the count below spans the log of both scans, so a
    // single line means it was reported only once.
    ASSERT_TRUE(engine.harness.waitForLine("Local scan (second): 1 sent, 0 deleted."));
    std::size_t tooLarge = 0;
    for (const std::string& line : engine.harness.logLines())
        tooLarge += line.starts_with("Too large to sync: big.bin (8000 bytes;");
    EXPECT_EQ(tooLarge, 1u);
}

}  // namespace
}  // namespace zarnith
