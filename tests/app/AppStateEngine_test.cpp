// SPDX-License-Identifier: Apache-2.0
// The application state driving the real engine against a real WebSocket server on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/AppState.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/EngineHarness.h"
#include "tests/support/LoopbackServer.h"

namespace zarnith {
namespace {

using testing::logMessages;
using testing::pumpUntil;
using StatusReports = std::vector<std::pair<bool, bool>>;

// Index of the first line equal to `line` at or after `from`, or -1.
qsizetype indexOf(const QStringList& lines, const QString& line, qsizetype from = 0) {
    // Returns -1 when the line is absent, so EXPECT_GT between two indices fails when the later
    // line is missing.
    return lines.indexOf(line, from);
}

// Matches any JSON object whose type field is "hello"; waitForMessage skips every other message.
bool isHello(const testing::ReceivedMessage& message) {
    return message.json.is_object() && message.json.as_object().contains("type") &&
           message.json.as_object().at("type") == "hello";
}

// The address of a server already destroyed, for a run that can never connect.
std::string deadUrl() {
    testing::LoopbackServer gone;  // its port is closed again once it is destroyed
    return gone.wsUrl();
}

class AppStateEngineTest : public ::testing::Test {
protected:
    void SetUp() override { testing::saveTokenNow(QString()); }

    // Here the runtime is default apart from its timing; each status change is recorded as a pair
    // of running and connected.
    std::unique_ptr<AppState> makeState(SyncTiming timing = testing::fastTiming()) {
        SyncRuntime runtime;
        runtime.timing = timing;
        auto state = std::make_unique<AppState>(runtime);
        EXPECT_TRUE(pumpUntil([&] { return state->isTokenLoaded(); }));
        state->setSyncDir(QString::fromStdString((folder / "sync").string()));
        state->setSyncUrl(QString::fromStdString(server.wsUrl()));
        state->setSyncName("desk");
        state->setToken(token);
        state->setOnStatusChanged([this](bool running, bool connected) { reports.emplace_back(running, connected); });
        return state;
    }

    testing::ConfigHome home;
    testing::TempDir folder;
    testing::LoopbackServer server;
    // A distinctive token, so that any copy of it in the log or the settings file can be searched
    // for.
    const QString token = QStringLiteral("tok-91c2-very-secret");
    StatusReports reports;
};

TEST_F(AppStateEngineTest, StartConnectsAndReportsStatus) {
    const auto state = makeState();
    state->startSync();
    // The start itself is synchronous: running at once, connected only later.
    EXPECT_TRUE(state->isRunning());
    EXPECT_FALSE(state->isConnected());
    // The start stops whatever ran before, even nothing, and says so.
    EXPECT_EQ(reports, (StatusReports{{false, false}, {true, false}}));
    // Everything the engine logs during its own start is posted, so it follows "Sync started.".
    EXPECT_EQ(logMessages(*state).mid(1), QStringList({"Settings saved.", "Sync started."}));

    // The server's first message carries the token and the sync name.
    const auto hello = server.waitForMessage(isHello);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->json.at("token"), boost::json::value(token.toStdString()));
    EXPECT_EQ(hello->json.at("name"), boost::json::value("desk"));

    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); }));
    EXPECT_EQ(reports, (StatusReports{{false, false}, {true, false}, {true, true}}));
    ASSERT_TRUE(pumpUntil([&] { return logMessages(*state).contains("Connected."); }));
    const QStringList lines = logMessages(*state);
    EXPECT_GT(indexOf(lines, "Connected."), indexOf(lines, "Sync started."));
    // Starting creates the sync folder.
    EXPECT_TRUE(std::filesystem::is_directory(folder / "sync"));

    // The token never reaches the log or the settings file, yet the token store holds it.
    EXPECT_FALSE(state->logText().contains(token));
    EXPECT_EQ(testing::readFile(home.settingsFile()).find(token.toStdString()), std::string::npos);
    EXPECT_EQ(testing::loadTokenNow(), token);
}

TEST_F(AppStateEngineTest, RestartWhileRunningReplacesTheClient) {
    const auto state = makeState();
    state->startSync();
    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); }));
    // Clears the reports and marks the log length, so only the restart's effects are checked.
    reports.clear();
    const qsizetype before = logMessages(*state).size();

    state->startSync();
    EXPECT_TRUE(state->isRunning());
    EXPECT_FALSE(state->isConnected());
    EXPECT_EQ(reports, (StatusReports{{false, false}, {true, false}}));
    EXPECT_EQ(logMessages(*state).mid(before), QStringList({"Settings saved.", "Sync started."}));

    // The old client's "Stopped." is delivered after the new start, like everything it posts.
    ASSERT_TRUE(pumpUntil([&] { return logMessages(*state).mid(before).contains("Stopped."); }));
    EXPECT_GT(indexOf(logMessages(*state), "Stopped.", before), indexOf(logMessages(*state), "Sync started.", before));
    // The new client opens a second connection.
    ASSERT_TRUE(server.waitForConnectionCount(2));
    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); }));
    EXPECT_EQ(reports.back(), std::make_pair(true, true));
    // 1001 is the WebSocket going-away close code.
    EXPECT_EQ(server.lastCloseCode(), 1001);
}

TEST_F(AppStateEngineTest, StopClosesTheConnectionAndClearsTheFlags) {
    const auto state = makeState();
    state->startSync();
    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); }));
    reports.clear();
    state->stopSync();
    EXPECT_FALSE(state->isRunning());
    EXPECT_FALSE(state->isConnected());
    // A stop reports only not running and not connected.
    EXPECT_EQ(reports, (StatusReports{{false, false}}));
    ASSERT_TRUE(server.waitForClientClose());
    EXPECT_EQ(server.lastCloseCode(), 1001);
    ASSERT_TRUE(pumpUntil([&] { return logMessages(*state).contains("Stopped."); }));
    // Late reports of the stopped client (its status(false), a closing connection error) change nothing.
    EXPECT_EQ(reports, (StatusReports{{false, false}}));
}

TEST_F(AppStateEngineTest, ServerDisconnectShowsAsNotConnectedWhileStillRunning) {
    const auto state = makeState();
    state->startSync();
    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); }));
    server.dropConnection();
    ASSERT_TRUE(pumpUntil([&] { return !state->isConnected(); }));
    EXPECT_TRUE(state->isRunning());
    EXPECT_EQ(reports.back(), std::make_pair(true, false));
    // The client reconnects by itself while still running.
    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); })) << "reconnects after the pause";
    EXPECT_EQ(reports.back(), std::make_pair(true, true));
}

TEST_F(AppStateEngineTest, BadAddressWhileRunningKeepsTheRunningClient) {
    const auto state = makeState();
    state->startSync();
    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); }));
    reports.clear();
    // An empty address fails the start before anything is stopped, so the running client and its
    // single connection stay.
    state->setSyncUrl(QString());
    state->startSync();
    EXPECT_EQ(logMessages(*state).mid(logMessages(*state).size() - 2),
              QStringList({"Settings saved.", "Start failed: bad server URL."}));
    EXPECT_TRUE(state->isRunning());
    EXPECT_TRUE(state->isConnected());
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(server.isConnected());
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(AppStateEngineTest, WatchdogStopEndsTheRun) {
    SyncTiming timing = testing::fastTiming();
    timing.offlineLimit = std::chrono::milliseconds(300);
    timing.reconnectPause = std::chrono::milliseconds(50);
    const auto state = makeState(timing);
    // Nothing listens at this address, so every attempt fails until the offline limit is reached.
    state->setSyncUrl(QString::fromStdString(deadUrl()));
    state->startSync();
    ASSERT_TRUE(state->isRunning());
    ASSERT_TRUE(pumpUntil([&] { return !state->isRunning(); }));
    EXPECT_FALSE(state->isConnected());
    // The first report is the stop of nothing before the start; the second is the start itself.
    EXPECT_EQ(reports.at(1), std::make_pair(true, false));
    EXPECT_EQ(reports.back(), std::make_pair(false, false));

    const QStringList lines = logMessages(*state);
    const qsizetype started = indexOf(lines, "Sync started.");
    const qsizetype watchdog = indexOf(lines, "Offline watchdog: no server connection for 30 minutes. Sync stopped.");
    ASSERT_GE(started, 0);
    ASSERT_GT(watchdog, started) << lines.join('\n').toStdString();
    // The last connection error is logged just before the watchdog's line.
    EXPECT_TRUE(lines[watchdog - 1].startsWith("Connection error: ")) << lines.join('\n').toStdString();
    EXPECT_FALSE(lines.contains("Stopped.")) << "the watchdog stop is not followed by stop()";

    // A new start after the watchdog works as from scratch.
    state->setSyncUrl(QString::fromStdString(server.wsUrl()));
    state->startSync();
    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); }));
}

TEST_F(AppStateEngineTest, DestroyingTheStateStopsItsClient) {
    auto state = makeState();
    state->startSync();
    ASSERT_TRUE(server.waitForMessage(isHello));
    // Destroying the state closes its client's connection.
    state.reset();
    ASSERT_TRUE(server.waitForClientClose());
    EXPECT_EQ(server.lastCloseCode(), 1001);
    // Reports the engine posted for the destroyed state are discarded without harm.
    pumpUntil([] { return false; }, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace zarnith
