// SPDX-License-Identifier: Apache-2.0
// What the engine reports for a person to see: progress, why a connection is down, a missing
// folder, the kernel's watch limit and conflict copies; against a real server on 127.0.0.1 and
// real folders.
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>

#include <sys/inotify.h>

#include "sync/FileEventSource_linux.h"
#include "sync/SyncActivity.h"
#include "tests/support/EngineHarness.h"
#include "tests/support/FaultScenario.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RunTask.h"
#include "tests/support/SyncClientProbe.h"

namespace zarnith {
namespace {

using testing::EngineHarness;
using testing::eventually;
using testing::writeFile;

// The mtime carried by every put this file's server sends.
constexpr std::int64_t serverTime = 1'700'000'000'000'000'000;
// Must match the logged line character for character, because the watch-limit test counts its
// exact occurrences.
const std::string watchLimitLine =
    "Folder watch limit reached; folders left unwatched are synced by the safety rescan. "
    "Raise fs.inotify.max_user_watches (for example: sudo sysctl fs.inotify.max_user_watches=524288).";

TEST(ConflictCopyPathTest, KnowsTheServersConflictNames) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"notes (conflict laptop 2026-12-15 093012).txt", true},
        {"dir/sub/notes (conflict laptop 2026-12-15 093012).txt", true},
        {"notes (conflict laptop 2026-12-15 093012)", true},            // no extension
        {"archive.tar (conflict laptop 2026-12-15 093012).gz", true},   // extension from the last dot
        {".bashrc (conflict laptop 2026-12-15 093012)", true},          // a hidden name has no extension
        {"notes (conflict my.host 2026-12-15 093012)", true},           // a dot in the device name
        {"notes (conflict my laptop (2) 2026-12-15 093012).md", true},  // brackets in the device name
        {"notes.txt", false},
        {"notes (conflict laptop).txt", false},                          // no stamp
        {"notes (conflict  2026-12-15 093012).txt", false},              // no device
        {"notes (conflict laptop 2026-12-15 0930).txt", false},          // short stamp
        {"notes (conflict laptop 2026-12-15 093012).txt.bak", false},    // renamed since
        {"notes (conflict laptop 2026-12-15 093012)/inner.txt", false},  // only the last name counts
        {"notes (Conflict laptop 2026-12-15 093012).txt", false},
    };
    // SCOPED_TRACE tags any failed expectation with the path under test, so one table covers every
    // case.
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(isConflictCopyPath(path), expected);
    }
}

// Every report of the engine's activity, in the order made.
class ActivityLog {
public:
    ActivityCallback callback() {
        // The engine may report from its own threads, so each report is appended under the mutex.
        // The log must outlive the run that holds this callback, since it captures this.
        return [this](const SyncActivity& activity) {
            std::lock_guard lock(mutex_);
            reports_.push_back(activity);
        };
    }
    template <class Report>
    std::vector<Report> all() const {
        std::lock_guard lock(mutex_);
        // Copies out, under the lock, the reports of one alternative of the variant, in the order
        // they were made.
        std::vector<Report> found;
        for (const SyncActivity& activity : reports_) {
            if (const auto* report = std::get_if<Report>(&activity))
                found.push_back(*report);
        }
        return found;
    }
    template <class Report>
    bool waitFor(std::size_t count = 1) const {
        // Polls through eventually until at least count reports of this type exist; false if that
        // never happens in time.
        return eventually([&] { return all<Report>().size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::vector<SyncActivity> reports_;
};

// Keeps every other setting of the given runtime and only adds the activity callback; without an
// argument it starts from the unwatched runtime.
SyncRuntime observedRuntime(ActivityLog& activity, SyncRuntime runtime = testing::unwatchedRuntime()) {
    runtime.activity = activity.callback();
    return runtime;
}

TEST(ActivityTest, DisconnectionsSayWhy) {
    testing::LoopbackServer server;
    ActivityLog activity;
    EngineHarness engine(server.wsUrl(), observedRuntime(activity));
    // With WebSockets refused, the first attempt fails outright, which is the case expected to
    // read failed with a description.
    server.refuseWebSockets(true);
    engine.client().start();
    ASSERT_TRUE(activity.waitFor<Disconnected>(1));
    EXPECT_EQ(activity.all<Disconnected>()[0].reason, Disconnected::Reason::failed);
    EXPECT_FALSE(activity.all<Disconnected>()[0].description.empty());

    const std::vector<std::pair<const char*, Disconnected::Reason>> endings = {
        {"refused token", Disconnected::Reason::tokenRefused},
        {"closed", Disconnected::Reason::closedByServer},
        {"cut", Disconnected::Reason::lost},
    };
    for (const auto& [ending, reason] : endings) {
        SCOPED_TRACE(ending);
        // The count before this round is also the index the next Disconnected report will have.
        const std::size_t before = activity.all<Disconnected>().size();
        // Once WebSockets are allowed again the engine reconnects by itself; the test waits for
        // the new connection and for the engine to see it before ending it.
        server.refuseWebSockets(false);
        const std::size_t connections = server.connectionCount();
        ASSERT_TRUE(server.waitForConnectionCount(connections + 1));
        ASSERT_TRUE(eventually([&] { return engine.client().bookkeeping().isConnected; }));
        // Closing with code 1008 must read as a refused token, a plain close as closed by the
        // server, and a drop without any close as lost.
        if (reason == Disconnected::Reason::tokenRefused)
            server.closeConnection(1008);
        else if (reason == Disconnected::Reason::closedByServer)
            server.closeConnection();
        else
            server.dropConnection();
        ASSERT_TRUE(activity.waitFor<Disconnected>(before + 1));
        EXPECT_EQ(activity.all<Disconnected>()[before].reason, reason);
    }
}

TEST(ActivityTest, UploadsCountDownWhatIsLeftAndStampTheLastChange) {
    testing::LoopbackServer server;
    ActivityLog activity;
    EngineHarness engine(server.wsUrl(), observedRuntime(activity));
    engine.client().start();
    ASSERT_TRUE(server.waitForMessageCount(1));
    ASSERT_TRUE(eventually([&] { return engine.client().bookkeeping().isConnected; }));

    // Only reports made after this point are kept, so progress from the start-up reading does not
    // count.
    const std::size_t before = activity.all<SyncProgress>().size();
    writeFile(engine / "sync/a.txt", std::string(1500, 'a'));
    writeFile(engine / "sync/b.txt", std::string(500, 'b'));
    engine.client().requestLocalScan("test");
    ASSERT_TRUE(engine.waitForLine("Local scan (test): 2 sent, 0 deleted."));
    ASSERT_TRUE(eventually([&] {
        const auto reports = activity.all<SyncProgress>();
        return !reports.empty() && reports.back().isIdle();
    }));
    auto reports = activity.all<SyncProgress>();
    reports.erase(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(before));
    // Consecutive reports with the same pair collapse into one, so 2 files and 2000 bytes, then 1
    // file with 1500 or 500 bytes, then 0 and 0 give exactly three entries.
    std::vector<std::pair<std::size_t, std::uint64_t>> left;
    for (const SyncProgress& report : reports) {
        if (left.empty() || left.back() != std::make_pair(report.uploadFilesLeft, report.uploadBytesLeft))
            left.emplace_back(report.uploadFilesLeft, report.uploadBytesLeft);
    }
    // Which file goes first is the scan's business; both counts only go down, to nothing.
    ASSERT_EQ(left.size(), 3u) << "each file is reported once, not each byte";
    EXPECT_EQ(left[0], std::make_pair(std::size_t(2), std::uint64_t(2000)));
    EXPECT_EQ(left[1].first, 1u);
    EXPECT_TRUE(left[1].second == 1500 || left[1].second == 500);
    EXPECT_EQ(left[2], std::make_pair(std::size_t(0), std::uint64_t(0)));
    // The last report must carry the time of the last change, and that time may not lie after the
    // runtime's clock.
    ASSERT_TRUE(reports.back().lastChangeAt);
    EXPECT_LE(*reports.back().lastChangeAt, engine.client().runtime().now());
}

TEST(ActivityTest, ReceivedFilesAreCountedAndConflictCopiesReported) {
    testing::LoopbackServer server;
    ActivityLog activity;
    EngineHarness engine(server.wsUrl(), observedRuntime(activity));
    engine.client().start();
    ASSERT_TRUE(server.waitForMessageCount(1));
    ASSERT_TRUE(eventually([&] { return engine.client().bookkeeping().isConnected; }));
    // Before any transfer there is either no progress report yet or the latest has no change time.
    EXPECT_FALSE(activity.all<SyncProgress>().empty() && activity.all<SyncProgress>().back().lastChangeAt)
        << "nothing moved yet";

    const std::string conflict = "dir/plan (conflict laptop 2026-12-15 093012).md";
    // The two puts carry 10 and 6 bytes. The checks below expect a report showing one file of each
    // size left, so each received file is counted alone.
    server.sendText(testing::putMessage("plain.txt", "0123456789", serverTime));
    server.sendText(testing::putMessage(conflict, "theirs", serverTime));
    // Waits for the later of the two puts, so both have been handled.
    ASSERT_TRUE(engine.waitForLine("Received " + conflict));

    const auto reports = activity.all<SyncProgress>();
    const auto receiving = [&](std::size_t files, std::uint64_t bytes) {
        return std::any_of(reports.begin(), reports.end(), [&](const SyncProgress& report) {
            return report.receiveFilesLeft == files && report.receiveBytesLeft == bytes;
        });
    };
    EXPECT_TRUE(receiving(1, 10));
    EXPECT_TRUE(receiving(1, 6));
    ASSERT_TRUE(eventually([&] { return activity.all<SyncProgress>().back().isIdle(); }));
    EXPECT_TRUE(activity.all<SyncProgress>().back().lastChangeAt);

    // Only the path in conflict-copy form is reported; plain.txt is not.
    const auto conflicts = activity.all<ConflictCopyReceived>();
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0].path, conflict);
}

TEST(ActivityTest, MissingFolderIsReportedOnceUntilItIsBack) {
    testing::LoopbackServer server;
    ActivityLog activity;
    EngineHarness engine(server.wsUrl(), observedRuntime(activity));
    engine.client().start();
    TaskControl task(sharedWorkerPool().get_executor());
    // Each pass runs here, to its end: one that finds the folder as before reports nothing.
    const auto pass = [&] { testing::runTask(SyncClientProbe(engine.client()).scanLocalChanges("test", task)); };
    // Removed after start; two passes must still give exactly one Missing report.
    std::filesystem::remove_all(engine / "sync");
    pass();
    pass();
    EXPECT_EQ(activity.all<SyncFolderMissing>().size(), 1u);
    EXPECT_TRUE(activity.all<SyncFolderBack>().empty());
    // Back is reported once when the folder returns, again over two passes.
    std::filesystem::create_directories(engine / "sync");
    pass();
    pass();
    EXPECT_EQ(activity.all<SyncFolderBack>().size(), 1u);
    // After it was back, a new removal starts the cycle again, so Missing appears a second time.
    std::filesystem::remove_all(engine / "sync");
    pass();
    EXPECT_EQ(activity.all<SyncFolderMissing>().size(), 2u) << "missing again after it was back";
}

TEST(ActivityTest, StartUpIndexingCountsTheFiles) {
    testing::LoopbackServer server;
    ActivityLog activity;
    EngineHarness engine(server.wsUrl(), observedRuntime(activity));
    // Written before start, so the start-up indexing is what finds and counts these five files.
    for (int i = 0; i < 5; ++i)
        writeFile(engine / ("sync/f" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
    engine.client().start();
    ASSERT_TRUE(eventually([&] {
        const auto reports = activity.all<SyncProgress>();
        // Waits for a report that shows indexing has ended with all five files counted.
        return !reports.empty() && !reports.back().isIndexing && reports.back().filesIndexed == 5;
    }));
    const auto reports = activity.all<SyncProgress>();
    // The first report is still indexing, and the count never goes down from one report to the
    // next.
    EXPECT_TRUE(reports.front().isIndexing);
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_LE(reports[i - 1].filesIndexed, reports[i].filesIndexed);
}

// A real inotify whose kernel refuses every watch after the first `allowed`, as it does at
// fs.inotify.max_user_watches; the limit itself is machine-wide and is left alone.
std::unique_ptr<FileEventSource> limitedWatches(int allowed) {
    // The counter is shared, so every copy of the lambda counts the same watches. Call number
    // allowed + 1 and each later call fails with ENOSPC, as the kernel does at the limit.
    auto added = std::make_shared<int>(0);
    return std::make_unique<InotifyEventSource>([added, allowed](int fd, const char* path, std::uint32_t mask) {
        if (++*added > allowed) {
            errno = ENOSPC;
            return -1;
        }
        return ::inotify_add_watch(fd, path, mask);
    });
}

TEST(ActivityTest, WatchLimitIsSaidOnceWithTheFixAndTheSafetyRescanStillSyncs) {
    testing::LoopbackServer server;
    server.serveOwnManifest(true);
    ActivityLog activity;
    SyncTiming timing = testing::fastTiming();
    // A rescan every 200 ms lets files in refused folders reach the server within the test's wait.
    timing.safetyRescanInterval = std::chrono::milliseconds(200);
    SyncRuntime runtime = EngineHarness::runtimeWith(timing);
    // Four watches for the sync folder and its four subfolders, so the test expects the limit to
    // be reached at start.
    runtime.fileEventSource = [] { return limitedWatches(4); };
    EngineHarness engine(server.wsUrl(), observedRuntime(activity, runtime));
    for (const char* dir : {"sync/a", "sync/b", "sync/c", "sync/d"})
        std::filesystem::create_directories(engine / dir);
    engine.client().start();
    // The watcher still starts and serves the folders it could watch; the refused ones do not stop
    // it.
    EXPECT_TRUE(engine.waitForLine("FSEvents watcher started.")) << "the folders that could be watched are";
    ASSERT_TRUE(activity.waitFor<WatchLimitReached>());
    // The line with the advice appears once, however many watches were refused.
    EXPECT_EQ(engine.countLines(watchLimitLine), 1u);

    // Files already there when the start-up reading runs count as known; these come after it.
    ASSERT_TRUE(eventually([&] { return engine.client().bookkeeping().isConnected; }));
    // New folders are refused too, and are not announced again; their files still arrive.
    for (const char* file : {"sync/a/1.txt", "sync/b/2.txt", "sync/c/3.txt", "sync/d/4.txt", "sync/e/5.txt"})
        writeFile(engine / file, file);
    for (const char* path : {"a/1.txt", "b/2.txt", "c/3.txt", "d/4.txt", "e/5.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(server.waitForMessage(
            [&](const testing::ReceivedMessage& message) { return testing::isPutOf(message, path); }));
    }
    // After the new refusals there is still one line and one WatchLimitReached report.
    EXPECT_EQ(engine.countLines(watchLimitLine), 1u);
    EXPECT_EQ(activity.all<WatchLimitReached>().size(), 1u);
}

}  // namespace
}  // namespace zarnith
