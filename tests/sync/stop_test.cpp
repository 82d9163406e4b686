// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/support/EngineHarness.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/SyncClientProbe.h"

namespace zarnith {
namespace {

using testing::EngineHarness;
using testing::eventually;
using testing::LoopbackServer;
using testing::writeFile;
using namespace std::chrono_literals;

// Long enough for a loaded, sanitised run; far shorter than the waits the tasks are held in.
constexpr auto releaseTimeout = 30s;

struct StopKind {
    const char* name;
    std::function<void(SyncClient&)> stop;
};

const StopKind stopKinds[] = {
    {"stop", [](SyncClient& client) { client.stop(); }},
    // While the connection is up the watchdog has no reason to stop; its stop is called directly.
    {"offline watchdog", [](SyncClient& client) { SyncClientProbe(client).stopBecauseOfflineWatchdog(); }},
};

SyncRuntime unwatched() {
    SyncRuntime runtime = EngineHarness::runtimeWith(testing::fastTiming());
    runtime.watchFolder = false;
    return runtime;
}

std::vector<std::string> linesStartingWith(const EngineHarness& engine, std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& line : engine.logLines())
        if (line.starts_with(prefix))
            found.push_back(line);
    return found;
}

// Every task holds its engine until it ends: once the engine is released, nothing of it runs.
TEST(EngineStopTest, AScanHeldInALongReadEndsWithEitherStop) {
    for (const StopKind& kind : stopKinds) {
        SCOPED_TRACE(kind.name);
        LoopbackServer server;
        SyncRuntime runtime = unwatched();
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
        kind.stop(engine.client());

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
        SyncRuntime runtime = unwatched();
        runtime.timing.httpSilenceLimit = 1h;
        EngineHarness engine(server.wsUrl(), runtime);
        engine.client().start();
        ASSERT_TRUE(engine.waitForLine("Connected."));

        writeFile(engine / "sync/up.txt", "uploaded");
        engine.client().requestLocalScan("test");
        // The pass's own verification waits for the gate after the upload; the delayed one asks.
        ASSERT_TRUE(eventually([&] { return !server.manifestRequests().empty(); }));
        kind.stop(engine.client());

        EXPECT_TRUE(engine.releaseEngine(releaseTimeout)) << "a task of the stopped engine still runs";
        EXPECT_EQ(linesStartingWith(engine, "Server verification failed"), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace zarnith
