// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/support/EngineHarness.h"

namespace zarnith {
namespace {

using testing::EngineHarness;
using testing::writeFile;

constexpr const char* kNoServer = "ws://127.0.0.1:9/ws";  // nothing listens on the discard port

// The watcher's stream is its inotify descriptor: counting them shows whether one is running.
int openInotifyDescriptors() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == "anon_inode:inotify")
            ++count;
    }
    return count;
}

TEST(FolderWatchingTest, StartWatchesAndEveryKindOfStopReleasesTheWatcher) {
    testing::ManualClock clock;
    SyncRuntime runtime = EngineHarness::runtimeWith(testing::fastTiming());
    runtime.now = [&clock] { return clock.now(); };
    const std::vector<std::pair<const char*, std::function<void(EngineHarness&)>>> stops = {
        {"stop", [](EngineHarness& engine) { engine.client().stop(); }},
        // Nothing listens: once the clock has moved past the limit, the next failed attempt stops it.
        // The offline period starts when the start's reading is done, before the first attempt.
        {"offline watchdog",
         [&clock](EngineHarness& engine) {
             ASSERT_TRUE(testing::eventually([&] {
                 const auto lines = engine.logLines();
                 return std::any_of(lines.begin(), lines.end(),
                                    [](const std::string& line) { return line.starts_with("Connection error: "); });
             }));
             clock.advance(engine.client().runtime().timing.offlineLimit);
             ASSERT_TRUE(testing::eventually([&] { return engine.stoppedReports() == 1; }));
         }},
    };
    for (const auto& [name, stop] : stops) {
        SCOPED_TRACE(name);
        EngineHarness engine(kNoServer, runtime);
        const int before = openInotifyDescriptors();
        engine.client().start();
        ASSERT_TRUE(engine.waitForLine("FSEvents watcher started."));
        EXPECT_EQ(engine.logLines().front(), "FSEvents watcher started.");
        EXPECT_TRUE(engine.client().bookkeeping().hasWatcher);
        EXPECT_EQ(openInotifyDescriptors(), before + 1);

        stop(engine);
        EXPECT_FALSE(engine.client().bookkeeping().hasWatcher);
        EXPECT_EQ(openInotifyDescriptors(), before) << "changes could still request scans";
    }
}

// The folder's failure and the watcher's are each reported with their reason.
TEST(FolderWatchingTest, FailedWatcherIsReportedAndNoneIsKept) {
    EngineHarness engine(kNoServer);
    writeFile(engine / "sync", "a file where the folder should be");
    const int before = openInotifyDescriptors();
    engine.client().start();
    const std::string watcherFailed = "FSEvents watcher failed; safety rescan still active: " +
                                      std::make_error_code(std::errc::not_a_directory).message();
    ASSERT_TRUE(engine.waitForLine(watcherFailed));
    const auto lines = engine.logLines();
    ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
    const std::string notCreated = "Sync folder could not be created: ";
    EXPECT_TRUE(lines[0].starts_with(notCreated) && lines[0].size() > notCreated.size()) << lines[0];
    EXPECT_EQ(lines[1], watcherFailed);
    EXPECT_FALSE(engine.client().bookkeeping().hasWatcher);
    EXPECT_EQ(openInotifyDescriptors(), before);
}

// A folder found in the sync folder's place is watched afresh, and the old one's watcher goes.
TEST(FolderWatchingTest, AReplacedFolderGetsANewWatcher) {
    EngineHarness engine(kNoServer);
    const int before = openInotifyDescriptors();
    engine.client().start();
    ASSERT_TRUE(engine.waitForLine("FSEvents watcher started."));
    std::filesystem::rename(engine / "sync", engine / "old");
    std::filesystem::create_directory(engine / "sync");
    engine.client().requestLocalScan("replaced");
    ASSERT_TRUE(testing::eventually([&] { return engine.countLines("FSEvents watcher started.") == 2; }));
    EXPECT_EQ(openInotifyDescriptors(), before + 1) << "the old watcher is stopped";
    engine.client().stop();
    EXPECT_EQ(openInotifyDescriptors(), before);
}

}  // namespace
}  // namespace zarnith
