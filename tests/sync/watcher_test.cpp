// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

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
    const std::vector<std::pair<const char*, void (*)(SyncClient&)>> stops = {
        {"stop", [](SyncClient& client) { client.stop(); }},
        {"offline watchdog", [](SyncClient& client) { client.stopBecauseOfflineWatchdog(); }},
    };
    for (const auto& [name, stop] : stops) {
        SCOPED_TRACE(name);
        EngineHarness engine(kNoServer);
        const int before = openInotifyDescriptors();
        engine.client().start();
        ASSERT_TRUE(engine.waitForLine("FSEvents watcher started."));
        EXPECT_EQ(engine.logLines().front(), "FSEvents watcher started.");
        EXPECT_TRUE(engine.client().bookkeeping().hasWatcher);
        EXPECT_EQ(openInotifyDescriptors(), before + 1);

        stop(engine.client());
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

TEST(FolderWatchingTest, StartingAgainReplacesTheWatcher) {
    EngineHarness engine(kNoServer);
    const int before = openInotifyDescriptors();
    engine.client().start();
    ASSERT_TRUE(engine.waitForLine("FSEvents watcher started."));
    engine.client().startFSEventsWatcher();
    EXPECT_EQ(openInotifyDescriptors(), before + 1) << "the old watcher is stopped";
    EXPECT_EQ(engine.countLines("FSEvents watcher started."), 2u);
    engine.client().stop();
    EXPECT_EQ(openInotifyDescriptors(), before);
}

}  // namespace
}  // namespace zarnith
