// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "tests/support/EngineHarness.h"
#include "tests/support/LoopbackServer.h"

namespace zarnith {
namespace {

using testing::EngineHarness;
using testing::eventually;
using testing::LoopbackServer;
using testing::writeFile;
using namespace std::chrono_literals;

// Long enough for a loaded, sanitised run; far shorter than the waits the tasks are held in.
constexpr auto releaseTimeout = 30s;

std::vector<std::string> linesStartingWith(const EngineHarness& engine, std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& line : engine.logLines())
        if (line.starts_with(prefix))
            found.push_back(line);
    return found;
}

// The wall clock, moved forward by hand: the engine's gates open as usual, and the watchdog's
// limit can be passed at once.
class ShiftedClock {
public:
    Clock::time_point now() const { return Clock::now() + Duration(shift_.load()); }
    void advance(Duration by) { shift_ += by.count(); }

private:
    std::atomic<Duration::rep> shift_{0};
};

// A connected engine stopped while one of its tasks is held, by either stop.
struct StopKind {
    const char* name;
    std::function<void(EngineHarness&, LoopbackServer&, ShiftedClock&)> stop;
};

const StopKind stopKinds[] = {
    {"stop", [](EngineHarness& engine, LoopbackServer&, ShiftedClock&) { engine.client().stop(); }},
    // The connection is lost and every new one refused; the offline period starts at the check
    // after the first failed attempt, which is over once the second attempt has failed.
    {"offline watchdog",
     [](EngineHarness& engine, LoopbackServer& server, ShiftedClock& clock) {
         server.refuseWebSockets(true);
         server.dropConnection();
         ASSERT_TRUE(eventually([&] { return linesStartingWith(engine, "Connection error: ").size() >= 2; }));
         clock.advance(engine.client().runtime().timing.offlineLimit);
         ASSERT_TRUE(eventually([&] { return engine.stoppedReports() == 1; }));
     }},
};

SyncRuntime unwatched(const ShiftedClock& clock) {
    SyncRuntime runtime = EngineHarness::runtimeWith(testing::fastTiming());
    runtime.watchFolder = false;
    runtime.now = [&clock] { return clock.now(); };
    return runtime;
}

// Every task holds its engine until it ends: once the engine is released, nothing of it runs.
TEST(EngineStopTest, AScanHeldInALongReadEndsWithEitherStop) {
    for (const StopKind& kind : stopKinds) {
        SCOPED_TRACE(kind.name);
        LoopbackServer server;
        ShiftedClock clock;
        SyncRuntime runtime = unwatched(clock);
        runtime.timing.stableReadSettle = 1h;
        EngineHarness engine(server.wsUrl(), runtime);
        writeFile(engine / "sync/gone.txt", "gone");
        engine.client().start();
        ASSERT_TRUE(engine.waitForLine("Connected."));

        std::filesystem::remove(engine / "sync/gone.txt");
        writeFile(engine / "sync/held.txt", "held");
        engine.client().requestLocalScan("test");
        // Deletions come first: the pass has gone on to read the new file, which takes an hour.
        ASSERT_TRUE(engine.waitForLine("Deleted gone.txt"));
        kind.stop(engine, server, clock);

        EXPECT_TRUE(engine.releaseEngine(releaseTimeout)) << "a task of the stopped engine still runs";
        EXPECT_EQ(linesStartingWith(engine, "Send failed"), std::vector<std::string>{})
            << "a read cut short by the stop is no failure of the file";
        EXPECT_FALSE(
            server.waitForMessage([](const auto& m) { return m.text.find("held.txt") != std::string::npos; }, 0ms));
    }
}

TEST(EngineStopTest, ADelayedVerificationHeldInTheManifestRequestEndsWithEitherStop) {
    for (const StopKind& kind : stopKinds) {
        SCOPED_TRACE(kind.name);
        LoopbackServer server;
        server.holdManifestRequests(true);
        ShiftedClock clock;
        SyncRuntime runtime = unwatched(clock);
        runtime.timing.httpSilenceLimit = 1h;
        EngineHarness engine(server.wsUrl(), runtime);
        engine.client().start();
        ASSERT_TRUE(engine.waitForLine("Connected."));

        writeFile(engine / "sync/up.txt", "uploaded");
        engine.client().requestLocalScan("test");
        // The pass's own verification waits for the gate after the upload; the delayed one asks.
        ASSERT_TRUE(eventually([&] { return !server.manifestRequests().empty(); }));
        kind.stop(engine, server, clock);

        EXPECT_TRUE(engine.releaseEngine(releaseTimeout)) << "a task of the stopped engine still runs";
        EXPECT_EQ(linesStartingWith(engine, "Server verification failed"), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace zarnith
