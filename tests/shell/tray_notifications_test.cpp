// SPDX-License-Identifier: Apache-2.0
// What the tray tells a person: the notifications, through the freedesktop notifier to a
// notification service on a private message bus, and the tray icon's tooltip; the real engine
// against a loopback sync server behind both.
#include <gtest/gtest.h>

#include <sstream>

#include <QStandardPaths>
#include <QSystemTrayIcon>

#include "app/SettingsStore.h"
#include "shell/AppDelegate.h"
#include "shell/DesktopNotifier_linux.h"
#include "shell/HotKeyManager.h"
#include "tests/shell/NotificationBus.h"
#include "tests/shell/FakeGlobalHotKey.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/EngineHarness.h"
#include "tests/support/FaultScenario.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"

namespace zarnith {
namespace {

using testing::logMessages;
using testing::pumpUntil;

class TrayNotificationsTest : public ::testing::Test {
protected:
    // Runs after the members are built but before SetUp() and launch() write any settings, so no
    // test sees another test's preferences.
    TrayNotificationsTest() { testing::clearPreferences(); }

    // The private bus needs dbus-daemon, so without it the test is skipped; service and notifier
    // are optionals so that they are only created once the bus is known to be running.
    void SetUp() override {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_TRUE(bus.isRunning());
        service.emplace(bus.connect(QStringLiteral("notification-service")));
        ASSERT_TRUE(service->isServing());
        notifier.emplace(bus.connect(QStringLiteral("zarnith")));
    }

    // Saves settings that point at the loopback server with the three flags off, then builds the
    // delegate with the fake hot keys, the bus notifier, a tray reported as available and a
    // terminate that does nothing, so the test process is never ended.
    AppDelegate& launch(SyncTiming timing = testing::fastTiming()) {
        SettingsStore::save(ZarnithSettings{QString::fromStdString((folder / "sync").string()),
                                            QString::fromStdString(server.wsUrl()), QStringLiteral("tester"), false,
                                            false, false});
        AppDelegate::Environment environment;
        environment.runtime = testing::EngineHarness::runtimeWith(timing);
        environment.hotKeys = &hotKeys;
        environment.notifier = &*notifier;
        environment.isTrayAvailable = [] { return true; };
        environment.terminate = [] {};
        delegate = std::make_unique<AppDelegate>(std::move(environment));
        delegate->applicationDidFinishLaunching();
        // The token loads asynchronously, and a test that started syncing before it loaded would
        // connect without one.
        EXPECT_TRUE(pumpUntil([&] { return delegate->state().isTokenLoaded(); }));
        return *delegate;
    }

    // Counts log lines that begin with the prefix; three "Connection error: " lines, for instance,
    // stand for three refused connections.
    qsizetype count(const QString& prefix) const {
        qsizetype found = 0;
        for (const QString& line : logMessages(delegate->state()))
            found += line.startsWith(prefix) ? 1 : 0;
        return found;
    }

    QString tooltip() const { return delegate->statusItem()->toolTip(); }

    testing::PrivateBus bus;
    std::optional<testing::NotificationService> service;
    std::optional<FreedesktopNotifier> notifier;
    testing::TempDir folder;
    testing::LoopbackServer server;
    std::ostringstream console;
    // Hot-key messages go to this stream rather than to the test's output.
    HotKeyManager hotKeys{std::make_unique<testing::FakeGlobalHotKey>(std::make_shared<testing::FakeKeyGrab>()),
                          console};
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(TrayNotificationsTest, ARefusedTokenIsShownOnceHoweverOftenItIsRefused) {
    AppDelegate& app = launch();
    server.refuseTokens(true);
    app.state().startSync();
    // At least three refusals, so that a notification per refusal would show up as repeats.
    ASSERT_TRUE(pumpUntil([&] { return count("Connection error: ") >= 3; }));
    // Then something else to tell: messages from one connection arrive in order, so once the
    // second is there no repeat of the first is still on its way.
    server.refuseTokens(false);
    constexpr std::int64_t serverTime = 1'700'000'000'000'000'000;
    // Sent again on each new connection: one refused before the switch may still be closing.
    std::size_t sentOn = 0;
    // sentOn holds the connection count last sent to, so each new connection gets the conflict put
    // exactly once.
    ASSERT_TRUE(pumpUntil([&] {
        if (server.isConnected() && server.connectionCount() != sentOn) {
            sentOn = server.connectionCount();
            server.sendText(testing::putMessage("a (conflict phone 2026-12-15 101500).txt", "x", serverTime));
        }
        return service->titles().size() >= 2;
    }));
    // Exactly two titles: the refusal is notified once however many refusals came before, followed
    // by the conflict.
    EXPECT_EQ(service->titles(), QStringList({"The server refused the token", "Conflict copy received"}));
}

TEST_F(TrayNotificationsTest, TheWatchdogStopIsShown) {
    SyncTiming timing = testing::fastTiming();
    // A short pause between attempts and a short offline limit let the watchdog stop syncing well
    // within pumpUntil's wait.
    timing.reconnectPause = std::chrono::milliseconds(50);
    timing.offlineLimit = std::chrono::milliseconds(300);
    AppDelegate& app = launch(timing);
    server.refuseWebSockets(true);
    app.state().startSync();
    ASSERT_TRUE(pumpUntil([&] { return !service->calls.empty(); }));
    EXPECT_FALSE(app.state().isRunning());
    EXPECT_EQ(service->titles(), QStringList({"zarnith stopped syncing"}));
    // The tooltip's wording stays "30 minutes" even though the limit set above is 300 ms.
    EXPECT_EQ(tooltip(), QStringLiteral("zarnith ") + AppState::appVersionText() +
                             "\nStopped: No server connection for 30 minutes");
}

TEST_F(TrayNotificationsTest, ConflictCopyIsShownAndRoutineFilesAreNot) {
    AppDelegate& app = launch();
    app.state().startSync();
    ASSERT_TRUE(pumpUntil([&] { return app.state().isConnected(); }));
    constexpr std::int64_t serverTime = 1'700'000'000'000'000'000;
    // The routine file must raise no notification; only the file with a conflict-copy name does.
    server.sendText(testing::putMessage("report.txt", "routine", serverTime));
    server.sendText(testing::putMessage("report (conflict laptop 2026-12-15 093012).txt", "theirs", serverTime));
    ASSERT_TRUE(pumpUntil([&] { return !service->calls.empty(); }));
    ASSERT_EQ(service->titles(), QStringList({"Conflict copy received"}));
    // Argument 4 of a freedesktop Notify call is the body, which must be the conflict copy's file
    // name.
    EXPECT_EQ(service->calls[0].arguments()[4].toString(), "report (conflict laptop 2026-12-15 093012).txt");
}

TEST_F(TrayNotificationsTest, TooltipSaysWhatIsHappening) {
    AppDelegate& app = launch();
    const QString title = QStringLiteral("zarnith ") + AppState::appVersionText();
    EXPECT_EQ(tooltip(), title + "\nStopped");

    server.refuseWebSockets(true);
    app.state().startSync();
    // Only the prefix is compared, since the error detail after it varies.
    ASSERT_TRUE(pumpUntil([&] { return tooltip().startsWith(title + "\nReconnecting: Cannot reach the server: "); }))
        << tooltip().toStdString();
    server.refuseWebSockets(false);
    ASSERT_TRUE(pumpUntil([&] { return tooltip() == title + "\nConnected: Up to date"; })) << tooltip().toStdString();
    app.state().stopSync();
    EXPECT_EQ(tooltip(), title + "\nStopped");
    // None of these states may raise a notification.
    EXPECT_TRUE(service->calls.empty());
}

}  // namespace
}  // namespace zarnith
