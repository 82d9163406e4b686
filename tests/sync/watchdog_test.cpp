// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "tests/support/EngineHarness.h"
#include "tests/support/SyncClientProbe.h"

namespace zarnith {
namespace {

using testing::EngineHarness;
using testing::ManualClock;

// The watchdog's rule and its stop are called directly where a lost connection would only race
// the clock: the check runs once per failed attempt and leaves no trace when it does not stop.
class WatchdogTest : public ::testing::Test {
protected:
    SyncRuntime runtime() {
        SyncRuntime runtime = EngineHarness::runtimeWith(testing::fastTiming());
        runtime.timing.offlineLimit = std::chrono::seconds(1800);
        runtime.now = [this] { return clock.now(); };
        return runtime;
    }
    ManualClock clock;
};

TEST_F(WatchdogTest, StopsAtExactlyTheLimitNotBefore) {
    EngineHarness engine("ws://127.0.0.1:9/ws", runtime());
    EXPECT_FALSE(SyncClientProbe(engine.client()).shouldStopForOfflineWatchdog());  // starts the offline period
    clock.advance(std::chrono::milliseconds(1'799'900));
    EXPECT_FALSE(SyncClientProbe(engine.client()).shouldStopForOfflineWatchdog());
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(SyncClientProbe(engine.client()).shouldStopForOfflineWatchdog());
}

TEST_F(WatchdogTest, StopReportsOnceInOrder) {
    EngineHarness engine("ws://127.0.0.1:9/ws", runtime());
    SyncClientProbe(engine.client()).stopBecauseOfflineWatchdog();
    SyncClientProbe(engine.client()).stopBecauseOfflineWatchdog();
    EXPECT_EQ(engine.stoppedReports(), 1);
    EXPECT_EQ(engine.statusReports(), std::vector<bool>{false});
    EXPECT_EQ(engine.logLines(),
              std::vector<std::string>{"Offline watchdog: no server connection for 30 minutes. Sync stopped."});
}

TEST_F(WatchdogTest, UnreachableServerStopsTheEngineAfterTheLimit) {
    auto timing = runtime();
    EngineHarness engine("ws://127.0.0.1:9/ws", timing);  // nothing listens on the discard port
    engine.client().start();
    ASSERT_TRUE(testing::eventually([&] { return engine.statusReports().size() >= 2; }));
    EXPECT_EQ(engine.stoppedReports(), 0);
    clock.advance(std::chrono::seconds(1800));
    ASSERT_TRUE(testing::eventually([&] { return engine.stoppedReports() == 1; }));

    // The failing attempt reports first, then the watchdog: status(false), its line, stopped().
    const auto lines = engine.logLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "Offline watchdog: no server connection for 30 minutes. Sync stopped.");
    EXPECT_EQ(lines[lines.size() - 2].rfind("Connection error: ", 0), 0u) << lines[lines.size() - 2];
    EXPECT_FALSE(engine.client().bookkeeping().hasWatcher);
}

TEST_F(WatchdogTest, StopClearsTheOfflinePeriod) {
    EngineHarness engine("ws://127.0.0.1:9/ws", runtime());
    EXPECT_FALSE(SyncClientProbe(engine.client()).shouldStopForOfflineWatchdog());
    engine.client().stop();
    EXPECT_FALSE(engine.client().bookkeeping().offlineSince.has_value());
    clock.advance(std::chrono::seconds(1800));
    EXPECT_FALSE(SyncClientProbe(engine.client()).shouldStopForOfflineWatchdog());  // a new period starts now
}

}  // namespace
}  // namespace zarnith
