// SPDX-License-Identifier: Apache-2.0
// What the application state tells a person beyond the two flags, driven by the real engine
// against a real WebSocket server on 127.0.0.1: the activity text, the warning, and the
// notifications, each raised once per cause until it clears.
#include <gtest/gtest.h>

#include <filesystem>

#include <QDateTime>
#include <QRegularExpression>

#include "app/AppState.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/EngineHarness.h"
#include "tests/support/FaultScenario.h"
#include "tests/support/LoopbackServer.h"

namespace zarnith {
namespace {

using testing::pumpUntil;
using Notification = std::pair<QString, QString>;

// One fixed time passed with every file the server pushes in these tests, the same for all of
// them.
constexpr std::int64_t serverTime = 1'700'000'000'000'000'000;

// Each test makes its state as a local in the test body, so the state is destroyed before these
// members, while its signal handlers still write into notifications and activities through this.
class AppStateActivityTest : public ::testing::Test {
protected:
    // Resets the saved token before each test, so every test loads the same starting token and not
    // one an earlier test stored.
    void SetUp() override { testing::saveTokenNow(QString()); }

    // Waits for the state's token load to finish, then points the state at this fixture's folder
    // and loopback server; the two connections record every notification and every activity text,
    // in order, for the assertions.
    std::unique_ptr<AppState> makeState(SyncRuntime runtime) {
        auto state = std::make_unique<AppState>(std::move(runtime));
        EXPECT_TRUE(pumpUntil([&] { return state->isTokenLoaded(); }));
        state->setSyncDir(QString::fromStdString(syncDir().string()));
        state->setSyncUrl(QString::fromStdString(server.wsUrl()));
        state->setSyncName("desk");
        state->setToken("tok-4711");
        QObject::connect(
            state.get(), &AppState::notificationRequested,
            [this](const QString& title, const QString& body) { notifications.emplace_back(title, body); });
        QObject::connect(state.get(), &AppState::activityTextChanged,
                         [this](const QString& text) { activities << text; });
        return state;
    }
    // The default engine runtime with the fast test timings; tests that need other timings or
    // settings build a runtime and pass it in.
    std::unique_ptr<AppState> makeState() {
        return makeState(testing::EngineHarness::runtimeWith(testing::fastTiming()));
    }

    // The synced folder sits inside the temporary folder, so a test can remove and recreate it
    // while the temporary folder stays.
    std::filesystem::path syncDir() const { return folder / "sync"; }

    // Engine reports are posted in the order they are made; a log line made after a report shows
    // that the report has been delivered.
    qsizetype count(const AppState& state, const QString& prefix) const {
        // Skips the first 11 characters of each log line and counts the lines whose rest begins
        // with prefix; for example, "Connection error: " counts every failed connection so far.
        qsizetype found = 0;
        for (const QString& line : state.logText().split('\n', Qt::SkipEmptyParts))
            found += line.mid(11).startsWith(prefix) ? 1 : 0;
        return found;
    }

    testing::ConfigHome home;
    testing::TempDir folder;
    // Tests steer this server to refuse tokens or sockets, to drop or close connections, and to
    // push files to the client.
    testing::LoopbackServer server;
    // Each notification as title and body, in the order raised.
    std::vector<Notification> notifications;
    // Each activity text the state announced, in order; a test clears it to look only at what
    // follows.
    QStringList activities;
};

TEST_F(AppStateActivityTest, RefusedTokenIsNotifiedOnceUntilTheServerTakesIt) {
    const auto state = makeState();
    // Set before the start, so the very first connection is already refused.
    server.refuseTokens(true);
    state->startSync();
    // Three errors show the refusal repeating across reconnects, while the notification count
    // below stays at one.
    ASSERT_TRUE(pumpUntil([&] { return count(*state, "Connection error: ") >= 3; }));
    EXPECT_EQ(state->activityText(), "The server refused the token");
    EXPECT_TRUE(state->needsAttention());
    // Every connection is greeted before the refusal: none of those moments may read as synced.
    for (const QString& activity : activities)
        EXPECT_FALSE(activity.contains("Up to date")) << activities.join('\n').toStdString();
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].first, "The server refused the token");

    // Each refused connection said "Connected." first: the greeting going out says nothing of the token.
    EXPECT_GE(count(*state, "Connected."), 3);

    // Connections are accepted from here, but the client only learns the token was taken once the
    // server sends it something.
    server.refuseTokens(false);

    // A server that sends a file has taken the token: a later refusal is news again.
    // Sent again on each new connection: one refused just before may still be closing.
    std::size_t sentOn = 0;
    // Pushes the file once on each new connection; sentOn remembers which connection already got
    // it.
    ASSERT_TRUE(pumpUntil([&] {
        if (server.isConnected() && server.connectionCount() != sentOn) {
            sentOn = server.connectionCount();
            server.sendText(testing::putMessage("welcome.txt", "hello", serverTime));
        }
        return count(*state, "Received welcome.txt") == 1;
    }));
    // A connection made meanwhile may ask for the file back in its greeting: up to date once that is done.
    EXPECT_TRUE(pumpUntil([&] { return state->activityText().startsWith("Up to date"); }))
        << state->activityText().toStdString();
    // Errors so far, so the next wait passes only on the error this close causes.
    const qsizetype errors = count(*state, "Connection error: ");
    // 1008 is the WebSocket policy-violation close code; after the server took the token, this
    // refusal is news and raises a second notification.
    server.closeConnection(1008);
    ASSERT_TRUE(pumpUntil([&] { return count(*state, "Connection error: ") > errors; }));
    EXPECT_EQ(notifications.size(), 2u);
}

TEST_F(AppStateActivityTest, ReconnectingSaysWhy) {
    const auto state = makeState();
    server.refuseWebSockets(true);
    state->startSync();
    // Read straight after the start, before any connection attempt can have failed.
    EXPECT_EQ(state->activityText(), "Connecting");
    ASSERT_TRUE(pumpUntil([&] { return count(*state, "Connection error: ") >= 1; }));
    EXPECT_TRUE(state->activityText().startsWith("Cannot reach the server: ")) << state->activityText().toStdString();

    server.refuseWebSockets(false);
    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); }));
    // A drop and a close by the server end in different texts: the first reads as lost, the second
    // as closed by the server.
    server.dropConnection();
    ASSERT_TRUE(pumpUntil([&] { return !state->isConnected(); }));
    EXPECT_EQ(state->activityText(), "Connection lost");

    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); }));
    server.closeConnection();
    ASSERT_TRUE(pumpUntil([&] { return !state->isConnected(); }));
    EXPECT_EQ(state->activityText(), "Closed by the server");
    EXPECT_TRUE(notifications.empty()) << "reconnecting is routine";

    state->stopSync();
    // Once stopped, the activity text is empty.
    EXPECT_EQ(state->activityText(), "");
}

TEST_F(AppStateActivityTest, WatchdogStopIsNotifiedAndShownUntilTheNextStart) {
    SyncTiming timing = testing::fastTiming();
    // A short offline limit lets the watchdog fire within the test; the texts still speak of 30
    // minutes, which is fixed wording.
    timing.offlineLimit = std::chrono::milliseconds(300);
    // A short reconnect pause lets several attempts fail before the limit.
    timing.reconnectPause = std::chrono::milliseconds(50);
    const auto state = makeState(testing::EngineHarness::runtimeWith(timing));
    server.refuseWebSockets(true);
    state->startSync();
    // Sockets are refused throughout, so only the watchdog can end this run.
    ASSERT_TRUE(pumpUntil([&] { return !state->isRunning(); }));
    EXPECT_EQ(state->activityText(), "No server connection for 30 minutes");
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].first, "zarnith stopped syncing");

    server.refuseWebSockets(false);
    // A new start replaces the watchdog's text with Connecting and raises no further notification.
    state->startSync();
    EXPECT_EQ(state->activityText(), "Connecting");
    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); }));
    EXPECT_EQ(notifications.size(), 1u);
}

TEST_F(AppStateActivityTest, ConflictCopyIsNotifiedOncePerConnectionAndRoutineFilesNever) {
    const auto state = makeState();
    state->startSync();
    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); }));
    // Two names in the conflict-copy form; the second has no extension.
    const std::string first = "notes (conflict laptop 2026-12-15 093012).txt";
    const std::string second = "plan (conflict laptop 2026-12-15 093013)";
    // A routine file comes first and must raise nothing.
    server.sendText(testing::putMessage("plain.txt", "routine", serverTime));
    server.sendText(testing::putMessage(first, "theirs", serverTime));
    server.sendText(testing::putMessage(second, "theirs too", serverTime));
    // Reports are delivered in order, so once the last file's receipt is logged the two files
    // before it have been handled too.
    ASSERT_TRUE(pumpUntil([&] { return count(*state, "Received " + QString::fromStdString(second)) == 1; }));
    // Two conflict copies on one connection raise one notification, and it names the first.
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0], Notification("Conflict copy received", QString::fromStdString(first)));
    EXPECT_TRUE(state->activityText().startsWith("Up to date, last change ")) << state->activityText().toStdString();

    server.dropConnection();
    // Waiting for the disconnect first keeps the next wait from passing on the old connection.
    ASSERT_TRUE(pumpUntil([&] { return !state->isConnected(); }));
    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); }));
    const std::string third = "notes (conflict phone 2026-12-15 101500).txt";
    // On a new connection a conflict copy is news again.
    server.sendText(testing::putMessage(third, "phone's", serverTime));
    ASSERT_TRUE(pumpUntil([&] { return notifications.size() == 2; }));
    EXPECT_EQ(notifications[1].second, QString::fromStdString(third));
}

TEST_F(AppStateActivityTest, MissingSyncFolderIsNotifiedOnceUntilItIsBack) {
    SyncTiming timing = testing::fastTiming();
    // The watcher is off and rescans run every 100 ms, so the rescan alone finds the folder gone.
    timing.safetyRescanInterval = std::chrono::milliseconds(100);
    SyncRuntime runtime = testing::EngineHarness::runtimeWith(timing);
    runtime.watchFolder = false;
    const auto state = makeState(runtime);
    state->startSync();
    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); }));

    std::filesystem::remove_all(syncDir());
    ASSERT_TRUE(pumpUntil([&] { return state->activityText() == "Sync folder missing"; }));
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].first, "The sync folder is missing");

    // Once the folder is back and up to date, a second removal is a new cause and raises a second
    // notification.
    std::filesystem::create_directories(syncDir());
    ASSERT_TRUE(pumpUntil([&] { return state->activityText().startsWith("Up to date"); }));
    std::filesystem::remove_all(syncDir());
    ASSERT_TRUE(pumpUntil([&] { return notifications.size() == 2; }));
}

TEST_F(AppStateActivityTest, FilesTooLargeToSyncShowInTheWarningUntilTheyFit) {
    SyncTiming timing = testing::fastTiming();
    // A 4096-byte message cap makes files of a few thousand bytes too large to send.
    timing.maxIncomingMessage = 4096;
    timing.safetyRescanInterval = std::chrono::milliseconds(100);
    SyncRuntime runtime = testing::EngineHarness::runtimeWith(timing);
    runtime.watchFolder = false;
    const auto state = makeState(runtime);
    state->startSync();
    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); }));
    EXPECT_EQ(state->warningText(), "");

    // Waits for the first pass to finish, then clears the texts so only later activities are
    // checked.
    ASSERT_TRUE(pumpUntil([&] { return state->activityText().startsWith("Up to date"); }));
    EXPECT_FALSE(state->needsAttention());
    activities.clear();

    // 5000 bytes is over the 2.9 KiB limit.
    testing::writeFile(syncDir() / "disk.img", std::string(5000, 'd'));
    // The limit is a power of two less the message's framing, said in binary units.
    ASSERT_TRUE(pumpUntil([&] { return state->warningText() == "Too large to sync (over 2.9 KiB): disk.img"; }))
        << state->warningText().toStdString();
    EXPECT_TRUE(state->needsAttention());
    // The pass that met it reports its own end after the file was left out.
    EXPECT_TRUE(pumpUntil([&] { return state->activityText() == "Synced except 1 file"; }))
        << state->activityText().toStdString();
    // 6000 bytes is over it as well; the warning now counts two files instead of naming one.
    testing::writeFile(syncDir() / "video.bin", std::string(6000, 'v'));
    ASSERT_TRUE(pumpUntil([&] { return state->warningText().startsWith("2 files too large to sync (over "); }))
        << state->warningText().toStdString();
    EXPECT_EQ(count(*state, "Too large to sync: disk.img"), 1) << "said once, however many scans meet it";
    ASSERT_EQ(notifications.size(), 1u) << "one notice for what is left out, not one per file";
    EXPECT_EQ(notifications[0].first, "Files left out of sync");
    EXPECT_TRUE(notifications[0].second.contains("too large to sync (over 2.9 KiB)"))
        << notifications[0].second.toStdString();

    // One file is removed and the other shrunk to 100 bytes, well under the limit, so it is sent
    // and the warning clears.
    std::filesystem::remove(syncDir() / "disk.img");
    std::filesystem::resize_file(syncDir() / "video.bin", 100);
    ASSERT_TRUE(pumpUntil([&] { return state->warningText().isEmpty(); })) << state->warningText().toStdString();
    ASSERT_TRUE(pumpUntil([&] { return count(*state, "Sent video.bin") == 1; }));
    EXPECT_FALSE(state->needsAttention());
    // No activity up to the last "Synced except" text may say Up to date; if no such text exists,
    // lastIndexOf gives -1, the range is empty and nothing is checked.
    for (const QString& activity :
         activities.mid(0, activities.lastIndexOf(QRegularExpression("^Synced except.*")) + 1))
        EXPECT_FALSE(activity.startsWith("Up to date")) << activities.join('\n').toStdString();
}

// Two files whose names are one name to every other device: neither syncs, and the status says
// so until one is renamed.
TEST_F(AppStateActivityTest, TwoSpellingsOfOneNameShowInTheWarningUntilOneIsRenamed) {
    SyncTiming timing = testing::fastTiming();
    timing.safetyRescanInterval = std::chrono::milliseconds(100);
    SyncRuntime runtime = testing::EngineHarness::runtimeWith(timing);
    runtime.watchFolder = false;
    const auto state = makeState(runtime);
    state->startSync();
    ASSERT_TRUE(pumpUntil([&] { return state->activityText() == "Up to date"; }));

    // The same name spelled with composed and with decomposed accents: two distinct names on this
    // disk, one name once Unicode-normalized.
    testing::writeFile(syncDir() / "r\u00e9sum\u00e9.txt", "composed");
    testing::writeFile(syncDir() / "re\u0301sume\u0301.txt", "decomposed");
    // Only the start is matched, which both spellings share.
    ASSERT_TRUE(pumpUntil([&] { return state->warningText().startsWith("Two items spell one name: r"); }))
        << state->warningText().toStdString();
    EXPECT_TRUE(state->needsAttention());
    EXPECT_TRUE(state->activityText().startsWith("Synced except 1 file")) << state->activityText().toStdString();
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].first, "Files left out of sync");

    // Renaming one of the two to an unrelated name ends the clash.
    std::filesystem::rename(syncDir() / "re\u0301sume\u0301.txt", syncDir() / "resume-2.txt");
    ASSERT_TRUE(pumpUntil([&] { return state->warningText().isEmpty(); })) << state->warningText().toStdString();
    EXPECT_FALSE(state->needsAttention());
}

// Most known files gone at once: the window's property, the warning (the tray's tooltip shows it
// too) and one notification say how many, until the user's answer sends them.
TEST_F(AppStateActivityTest, HeldDeletionsAreShownUntilTheUserChooses) {
    SyncTiming timing = testing::fastTiming();
    // With the threshold at 2, deleting three of the four known files is more than it allows, so
    // the deletions are held.
    timing.massDeletionAbove = 2;
    timing.safetyRescanInterval = std::chrono::milliseconds(100);
    SyncRuntime runtime = testing::EngineHarness::runtimeWith(timing);
    // A state folder keeps what the first run knew, so the second run sees the three files as
    // deleted rather than never there.
    runtime.stateFolder = folder / "state";
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"})
        testing::writeFile(syncDir() / name, name);
    const auto state = makeState(runtime);
    state->startSync();
    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); }));
    // Removed while stopped, so the next start finds all three gone at once.
    state->stopSync();
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        std::filesystem::remove(syncDir() / name);

    state->startSync();
    ASSERT_TRUE(pumpUntil([&] { return state->heldDeletions() == 3; }));
    EXPECT_EQ(state->warningText(), "3 deletions held back: choose in the window");
    ASSERT_EQ(notifications.size(), 1u) << "raised with the count it tells of";
    EXPECT_EQ(notifications[0].first, "Deletions held back");
    // Nothing has been deleted anywhere yet.
    EXPECT_EQ(count(*state, "Deleted "), 0);

    // The user's answer: the held deletions go out, three "Deleted" lines follow and the warning
    // clears.
    state->deleteHeldEverywhere();
    ASSERT_TRUE(pumpUntil([&] { return state->heldDeletions() == 0 && count(*state, "Deleted ") == 3; }));
    EXPECT_EQ(state->warningText(), "");
}

TEST_F(AppStateActivityTest, UploadsShowWhatIsLeftThenUpToDateWithTheTimeOfTheLastChange) {
    SyncTiming timing = testing::fastTiming();
    timing.safetyRescanInterval = std::chrono::milliseconds(200);
    SyncRuntime runtime = testing::EngineHarness::runtimeWith(timing);
    runtime.watchFolder = false;  // one pass sees both files
    const auto state = makeState(runtime);
    state->startSync();
    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); }));
    // Not before the connection has outlived the moment a server refuses a token in.
    EXPECT_EQ(state->activityText(), "Checking the token");
    ASSERT_TRUE(pumpUntil([&] { return state->activityText() == "Up to date"; }))
        << "nothing has moved yet in this run: " << state->activityText().toStdString();

    // 1500 + 500 bytes, so the first progress text reads 2 files with 2.0 kB left, in decimal
    // units.
    testing::writeFile(syncDir() / "a.txt", std::string(1500, 'a'));
    testing::writeFile(syncDir() / "b.txt", std::string(500, 'b'));
    ASSERT_TRUE(pumpUntil([&] { return state->activityText().startsWith("Up to date, last change "); }));
    EXPECT_TRUE(activities.contains("Uploading 2 files, 2.0 kB left")) << activities.join('\n').toStdString();
    // Either file may finish first, so the text for the file still pending shows 1.5 kB or 500
    // bytes left.
    EXPECT_TRUE(activities.contains("Uploading 1 file, 1.5 kB left") ||
                activities.contains("Uploading 1 file, 500 bytes left"))
        << activities.join('\n').toStdString();
    // The last change is shown to the minute; the minute before is also accepted, in case the
    // clock turned over since.
    const QString minute = QDateTime::currentDateTime().toString("HH:mm");
    EXPECT_TRUE(state->activityText().endsWith(minute) ||
                state->activityText().endsWith(QDateTime::currentDateTime().addSecs(-60).toString("HH:mm")));
    // Routine uploads raise no notification.
    EXPECT_TRUE(notifications.empty());
}

}  // namespace
}  // namespace zarnith
