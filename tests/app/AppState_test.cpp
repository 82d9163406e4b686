// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include "app/AppState.h"
#include "tests/support/TempDir.h"
#include "tests/support/qt/AppDoubles.h"
#include "tests/support/qt/QtTestSupport.h"

namespace zarnith {
namespace {

using testing::logMessages;
using testing::pumpUntil;
using Messages = QStringList;

qsizetype characters(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

// A state whose stored token has been read, on services held in memory.
class AppStateTest : public ::testing::Test {
protected:
    // The token is read asynchronously after construction. The event loop is pumped until it
    // arrives, so each test using this helper starts from a state whose save and start no longer
    // wait on the token store. The check is an EXPECT, so a timeout is recorded but the state is
    // still returned.
    std::unique_ptr<AppState> makeState() {
        auto state = std::make_unique<AppState>(doubles.services());
        EXPECT_TRUE(pumpUntil([&] { return state->isTokenLoaded(); }));
        return state;
    }
    // Holds the in-memory settings, token store, login item and recorded runs that the state is
    // built on. Tests seed these before makeState and inspect them afterwards.
    testing::MemoryServices doubles;
};

TEST_F(AppStateTest, FreshStartShowsExactlyTheReadyLine) {
    const auto state = makeState();
    // Anchored at both ends, so the whole log must be one stamped line ending in a line feed and
    // nothing else. The stamp "[hh:mm:ss] " plus the LF is the 12 characters the bound test below
    // relies on.
    static const QRegularExpression pattern(R"(^\[\d\d:\d\d:\d\d\] Ready\. Config: UserDefaults \+ Keychain\n$)");
    EXPECT_TRUE(pattern.match(state->logText()).hasMatch()) << state->logText().toStdString();
    EXPECT_FALSE(state->isRunning());
    EXPECT_FALSE(state->isConnected());
}

TEST_F(AppStateTest, StartsFromTheStoredSettingsAndToken) {
    // Fields in order: syncDir, syncUrl, syncName, startSyncOnLaunch, launchAtLogin, alwaysOnTop.
    // The empty name checks that a stored empty text is kept and not replaced by a default.
    doubles.settings->stored = {"/s", "ws://h/ws", "", true, false, true};
    doubles.tokens->stored = QStringLiteral("stored-token");
    const auto state = makeState();
    EXPECT_EQ(state->syncDir(), "/s");
    EXPECT_EQ(state->syncUrl(), "ws://h/ws");
    EXPECT_EQ(state->syncName(), "");
    EXPECT_TRUE(state->startSyncOnLaunch());
    EXPECT_FALSE(state->launchAtLogin());
    EXPECT_TRUE(state->alwaysOnTop());
    EXPECT_EQ(state->token(), "stored-token");
}

TEST_F(AppStateTest, SaveWritesSettingsAndTokenButNeverTheTokenIntoTheLog) {
    const auto state = makeState();
    const QString secret = QStringLiteral("tok-7f3a9c-secret");
    std::vector<bool> windowLevels;
    // Only one report is expected across the set and the save. Another test shows that
    // saveSettings reports the level even when alwaysOnTop is unchanged.
    state->setOnAlwaysOnTopChanged([&](bool onTop) { windowLevels.push_back(onTop); });
    state->setSyncDir("/folder");
    state->setToken(secret);
    state->setAlwaysOnTop(true);
    state->saveSettings();

    EXPECT_EQ(logMessages(*state).last(), "Settings saved.");
    EXPECT_EQ(windowLevels, std::vector<bool>{true});
    EXPECT_EQ(doubles.settings->stored.syncDir, "/folder");
    EXPECT_TRUE(doubles.settings->stored.alwaysOnTop);
    // The token passes through the save but must not appear in any log line, including "Settings
    // saved.".
    EXPECT_FALSE(state->logText().contains(secret));
    EXPECT_EQ(doubles.tokens->stored, secret);
}

TEST_F(AppStateTest, LoginItemRegisteredElsewhereShowsAsOnAndSavingKeepsIt) {
    // The login item is already registered while the stored setting is still the default false.
    // The state must show the system's view, and a save must not switch it off.
    doubles.loginItem->enabled = true;
    const auto state = makeState();
    EXPECT_TRUE(state->launchAtLogin());
    state->saveSettings();
    EXPECT_TRUE(doubles.loginItem->enabled);
    EXPECT_TRUE(doubles.settings->stored.launchAtLogin);
    state->setLaunchAtLogin(false);
    state->saveSettings();
    EXPECT_FALSE(doubles.loginItem->enabled);
}

TEST_F(AppStateTest, LoginItemFailureIsLoggedAndTheSaveGoesOn) {
    doubles.loginItem->failure = std::make_error_code(std::errc::not_a_directory);
    const auto state = makeState();
    bool windowLevelSet = false;
    state->setOnAlwaysOnTopChanged([&](bool) { windowLevelSet = true; });
    state->setLaunchAtLogin(true);
    state->saveSettings();
    const QStringList lines = logMessages(*state);
    // At least the ready line, the failure line and the save line; indexing size-2 needs three.
    ASSERT_GE(lines.size(), 3);
    // The failure is logged with the error's own message, just before the final save line. The
    // window level callback and the stored settings below show the save went on regardless.
    EXPECT_EQ(lines[lines.size() - 2], QStringLiteral("Launch at Login update failed: ") +
                                           QString::fromStdString(doubles.loginItem->failure.message()));
    EXPECT_EQ(lines.last(), "Settings saved.");
    EXPECT_TRUE(windowLevelSet);
    EXPECT_TRUE(doubles.settings->stored.launchAtLogin);
}

// Refused at once, before "Sync started.": what the engine cannot read (it would log "Bad sync URL."
// and never connect nor stop) and what it could never connect to.
TEST_F(AppStateTest, UnparsableServerAddressIsRefusedAfterSaving) {
    const auto state = makeState();
    std::vector<std::pair<bool, bool>> reports;
    state->setOnStatusChanged([&](bool running, bool connected) { reports.emplace_back(running, connected); });
    // Each is saved with the settings first (the stored URL matches) and then refused. No status
    // report is sent and no run is created, so nothing has to be stopped afterwards.
    const QString urls[] = {
        QString(),
        QStringLiteral("ws://exa mple.com/ws"),
        QStringLiteral("ws://[::1/ws"),
        QStringLiteral("sync.example.com/ws"),  // no scheme
        QStringLiteral("localhost:8080/ws"),    // reads as the scheme "localhost"
        QStringLiteral("https://sync.example.com/ws"),
        QStringLiteral("ws:///ws"),  // no host
    };
    for (const QString& url : urls) {
        SCOPED_TRACE(url.toStdString());
        state->setSyncUrl(url);
        state->startSync();
        const QStringList lines = logMessages(*state);
        EXPECT_EQ(lines.mid(lines.size() - 2), QStringList({"Settings saved.", "Start failed: bad server URL."}));
        EXPECT_FALSE(state->isRunning());
        EXPECT_EQ(doubles.settings->stored.syncUrl, url);
    }
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(doubles.runs->all().empty());
}

TEST_F(AppStateTest, WebSocketAddressesInAnyLetterCaseStart) {
    const auto state = makeState();
    state->setSyncDir("/sync");
    // Upper-case schemes and a bracketed IPv6 host are accepted. The run receives the URL exactly
    // as typed, not normalized.
    for (const QString& url : {QStringLiteral("ws://127.0.0.1:1/ws"), QStringLiteral("WSS://[::1]:1/a/ws")}) {
        SCOPED_TRACE(url.toStdString());
        state->setSyncUrl(url);
        state->startSync();
        EXPECT_EQ(logMessages(*state).last(), "Sync started.");
        EXPECT_TRUE(state->isRunning());
        EXPECT_TRUE(doubles.runs->last().started);
        EXPECT_EQ(doubles.runs->last().config.syncUrl, url.toStdString());
        state->stopSync();
        EXPECT_TRUE(doubles.runs->last().stopped);
    }
}

TEST_F(AppStateTest, StopWithoutClientStillReportsStopped) {
    const auto state = makeState();
    std::vector<std::pair<bool, bool>> reports;
    state->setOnStatusChanged([&](bool running, bool connected) { reports.emplace_back(running, connected); });
    const QString before = state->logText();
    state->stopSync();
    // Even with no run, stopping sends one not-running, not-connected report so listeners settle.
    // It adds no log line.
    EXPECT_EQ(reports, (std::vector<std::pair<bool, bool>>{{false, false}}));
    EXPECT_EQ(state->logText(), before);
}

TEST_F(AppStateTest, AppendingPastTheBoundDropsExactlyTheOldestCharacters) {
    const auto state = makeState();
    // Fill to 10 characters below the bound with lines of known length (12 of each are stamp and LF).
    while (state->logText().size() < AppState::logLimit - 10 - 1000)
        state->log(QString(988, 'x'));
    state->log(QString(AppState::logLimit - 10 - state->logText().size() - 12, 'y'));
    ASSERT_EQ(state->logText().size(), AppState::logLimit - 10);

    const QString before = state->logText();
    QString appended;
    int trimmed = -1;
    QObject::connect(state.get(), &AppState::logAppended, [&](const QString& line) { appended = line; });
    QObject::connect(state.get(), &AppState::logTrimmed, [&](int count) { trimmed = count; });
    // 18 + 12 = 30 characters. The log would then be logLimit + 20, so the 20 oldest are dropped
    // and logTrimmed reports 20.
    state->log(QString(18, 'z'));  // a 30-character line
    EXPECT_EQ(state->logText().size(), AppState::logLimit);
    EXPECT_EQ(appended.size(), 30);
    EXPECT_TRUE(state->logText().endsWith(appended));
    // The drop takes whole characters from the very front, even though it cuts the oldest line
    // mid-way. The new line is appended intact.
    EXPECT_EQ(state->logText(), before.mid(20) + appended);
    EXPECT_EQ(trimmed, 20);
}

TEST_F(AppStateTest, BoundCountsUserPerceivedCharactersAndNeverSplitsOne) {
    const auto state = makeState();
    // Each "é" is two code units (e + combining acute) but one character; the emoji is a surrogate pair.
    const QString decomposed = QString(450, 'e').replace("e", QStringLiteral("e\u0301")) + QStringLiteral("\U0001F600");
    for (int i = 0; i < 230; ++i) {
        state->log(decomposed);
        // Checked after every append, so the bound holds throughout and not only at the end.
        ASSERT_LE(characters(state->logText()), AppState::logLimit);
    }
    EXPECT_EQ(characters(state->logText()), AppState::logLimit);
    // With about 1.97 code units per character, a log full to the bound must exceed 1.5 × logLimit
    // units. This shows the bound counts characters, not units.
    EXPECT_GT(state->logText().size(), AppState::logLimit * 3 / 2);
    // After trimming, the first unit must not be a combining accent or the second half of a
    // surrogate pair. Either would mean a character was split.
    const QChar first = state->logText().front();
    EXPECT_FALSE(first == QChar(0x0301) || first.isLowSurrogate()) << "cut inside a character";
}

TEST_F(AppStateTest, AppendedAndTrimmedSignalsReproduceTheLog) {
    const auto state = makeState();
    QString mirror = state->logText();
    int changes = 0;
    QObject::connect(state.get(), &AppState::logAppended, [&](const QString& line) { mirror += line; });
    // The trim count is applied as QString positions from the front. The mirror only matches if
    // appended lines and trimmed counts together describe every change.
    QObject::connect(state.get(), &AppState::logTrimmed, [&](int count) { mirror.remove(0, count); });
    QObject::connect(state.get(), &AppState::logTextChanged, [&] { ++changes; });
    for (int i = 0; i < 1500; ++i)
        state->log(QString::number(i) + QString(i % 211, QChar(0x00E9)));
    EXPECT_EQ(mirror, state->logText());
    // One change signal per log call, whether or not that call also trimmed.
    EXPECT_EQ(changes, 1500);
    EXPECT_EQ(characters(state->logText()), AppState::logLimit);
}

TEST_F(AppStateTest, ChosenFolderChangesOnlySyncDir) {
    const auto state = makeState();
    // Establishes one save so the counter below can show that choosing a folder adds none.
    state->saveSettings();
    const ZarnithSettings stored = doubles.settings->stored;
    const QString original = state->syncDir();

    state->chooseFolder();  // no chooser installed: nothing happens
    EXPECT_EQ(state->syncDir(), original);

    QString askedTitle, askedStart;
    std::optional<QString> answer;
    // The chooser receives a title and the current folder as its start. Returning nullopt means
    // cancelled and leaves syncDir untouched.
    state->setFolderChooser([&](const QString& title, const QString& start) {
        askedTitle = title;
        askedStart = start;
        return answer;
    });
    state->chooseFolder();  // cancelled
    EXPECT_EQ(state->syncDir(), original);
    EXPECT_EQ(askedTitle, "Choose zarnith sync folder");
    EXPECT_EQ(askedStart, original);

    answer = QStringLiteral("/chosen/folder");
    const QString logBefore = state->logText();
    state->chooseFolder();
    EXPECT_EQ(state->syncDir(), "/chosen/folder");
    // A chosen folder changes only the in-memory syncDir. It is neither saved nor logged until the
    // user saves.
    EXPECT_EQ(doubles.settings->stored, stored);
    EXPECT_EQ(doubles.settings->saves, 1);
    EXPECT_EQ(state->logText(), logBefore);
}

TEST_F(AppStateTest, OpeningTheFolderCreatesItFirst) {
    const auto state = makeState();
    testing::TempDir dir;
    const QString folder = QString::fromStdString((dir / "a/b/sync").string());
    state->setSyncDir(folder);
    // The folder and its missing parents are created even when no opener is installed.
    state->openSyncFolder();  // without an opener only the folder is made
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/sync"));
    std::filesystem::remove_all(dir / "a");
    QStringList opened;
    state->setFolderOpener([&](const QString& path) {
        // The opener is called only after the folder exists on disk.
        EXPECT_TRUE(std::filesystem::is_directory(path.toStdString()));
        opened << path;
    });
    state->openSyncFolder();
    EXPECT_EQ(opened, QStringList{folder});
}

TEST_F(AppStateTest, PropertyChangesAreSignalledOncePerChange) {
    const auto state = makeState();
    QStringList seen;
    QObject::connect(state.get(), &AppState::syncUrlChanged, [&](const QString& url) { seen << url; });
    state->setSyncUrl("ws://a/ws");
    // Setting the same value again emits nothing, so only two signals for three calls.
    state->setSyncUrl("ws://a/ws");
    state->setSyncUrl("ws://b/ws");
    EXPECT_EQ(seen, QStringList({"ws://a/ws", "ws://b/ws"}));
}

TEST(AppStateVersion, IsTheProjectVersion) { EXPECT_EQ(AppState::appVersionText(), "v0.1.5.4"); }

// Reports are posted from the engine's threads and may arrive after their run was replaced.
TEST_F(AppStateTest, ReportsOfAReplacedRunAreDroppedButItsLinesAreLogged) {
    const auto state = makeState();
    state->setSyncUrl("ws://a/ws");
    state->startSync();
    // A second start stops the first run before making a new one, so two runs are recorded and the
    // first is marked stopped.
    state->startSync();
    ASSERT_EQ(doubles.runs->all().size(), 2u);
    const testing::RecordedRun& replaced = *doubles.runs->all()[0];
    EXPECT_TRUE(replaced.stopped);
    std::vector<std::pair<bool, bool>> reports;
    state->setOnStatusChanged([&](bool running, bool connected) { reports.emplace_back(running, connected); });

    replaced.reports.status(true);
    replaced.reports.log("Connected.");
    replaced.reports.stopped();
    // Reports reach the state through the event loop, so it is pumped until the replaced run's
    // line shows up. By then its status and stop reports have been handled too.
    ASSERT_TRUE(pumpUntil([&] { return logMessages(*state).last() == "Connected."; }));
    // Status and stop from the replaced run are ignored, but its log line still appears.
    EXPECT_FALSE(state->isConnected()) << "a replaced run turned the new one connected";
    EXPECT_TRUE(state->isRunning()) << "a replaced run's watchdog stop ended the new one";
    EXPECT_TRUE(reports.empty());

    // Only the current run's reports change the state and reach the status callback.
    doubles.runs->last().reports.status(true);
    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); }));
    EXPECT_EQ(reports, (std::vector<std::pair<bool, bool>>{{true, true}}));
}

// The device's name goes to the server only in the greeting, so a saved new name starts a new run
// at once; a save that changes nothing else leaves the run alone.
TEST_F(AppStateTest, SavingANewDeviceNameWhileRunningConnectsAgainUnderIt) {
    const auto state = makeState();
    state->setSyncUrl("ws://a/ws");
    state->setSyncName("old-name");
    state->startSync();
    // Saving with the name unchanged must not restart the run; the count stays at one.
    state->saveSettings();
    ASSERT_EQ(doubles.runs->all().size(), 1u);

    state->setSyncName("new-name");
    // A changed name while running stops the old run and starts a new one configured with the new
    // name. The settings are saved as well.
    state->saveSettings();
    ASSERT_EQ(doubles.runs->all().size(), 2u);
    EXPECT_TRUE(doubles.runs->all()[0]->stopped);
    EXPECT_TRUE(doubles.runs->last().started);
    EXPECT_EQ(doubles.runs->last().config.syncName, "new-name");
    EXPECT_TRUE(logMessages(*state).contains("Device name changed; connecting again as new-name."));
    EXPECT_EQ(doubles.settings->stored.syncName, "new-name");

    state->stopSync();
    state->setSyncName("stopped-name");
    // Once stopped, a saved name change only saves and starts no run.
    state->saveSettings();
    EXPECT_EQ(doubles.runs->all().size(), 2u) << "a stopped state starts nothing";
}

// The trust beside the six settings reaches the engine: the authority's file as given, the pin
// only for the server it was made for.
TEST_F(AppStateTest, TrustReachesTheRunForItsServerOnly) {
    // ServerTrust fields: extra authority file, 64-hex-digit pin, and the host:port the pin
    // belongs to.
    doubles.settings->trust = {"/etc/ca.pem", QString(64, QLatin1Char('a')), "sync.example:8421"};
    const auto state = makeState();
    state->setSyncUrl("wss://sync.example:8421/ws");
    // The pin is exposed because the current URL's server matches the trust's server.
    EXPECT_EQ(state->pinnedCertificateSha256(), QString(64, QLatin1Char('a')));
    state->startSync();
    // The authority file reaches the run whatever the server is.
    EXPECT_EQ(doubles.runs->last().runtime.extraCertificateAuthorityFile, "/etc/ca.pem");
    EXPECT_EQ(doubles.runs->last().runtime.pinnedCertificateSha256, std::string(64, 'a'));

    state->setSyncUrl("wss://sync.example:9999/ws");
    state->startSync();
    // The port differs, so the run gets no pin. The stored trust is not cleared.
    EXPECT_EQ(doubles.runs->last().runtime.pinnedCertificateSha256, "") << "another port is another server";
    EXPECT_EQ(doubles.settings->trust.pinnedCertificateSha256, QString(64, QLatin1Char('a')))
        << "kept for its own server";
    EXPECT_EQ(doubles.settings->stored.syncUrl, "wss://sync.example:9999/ws") << "the six are saved as before";
}

// The token arrives after construction. Until it has, a save or a start must not treat the empty
// placeholder as the user's token: that would erase the stored one. The test answers the read.
class AppStateTokenLoadTest : public ::testing::Test {
protected:
    AppStateTokenLoadTest() {
        // The store already holds a token, but holdReads keeps the read unanswered until a test
        // calls answerRead. This lets each test act in the gap before the token arrives.
        doubles.tokens->stored = QStringLiteral("stored-token");
        doubles.tokens->holdReads = true;
    }
    testing::MemoryServices doubles;
};

TEST_F(AppStateTokenLoadTest, SaveBeforeTheTokenArrivedKeepsTheStoredOne) {
    AppState state(doubles.services());
    ASSERT_FALSE(state.isTokenLoaded());
    // The token has not arrived yet, so the save must not write the empty in-memory token over the
    // stored one.
    state.saveSettings();
    EXPECT_EQ(doubles.tokens->stored, "stored-token");
    ASSERT_TRUE(doubles.tokens->answerRead());
    EXPECT_TRUE(state.isTokenLoaded());
    EXPECT_EQ(state.token(), "stored-token");
}

TEST_F(AppStateTokenLoadTest, StartBeforeTheTokenArrivedShowsThatItWaitsAndRunsOnceItHas) {
    AppState state(doubles.services());
    std::vector<bool> waiting;
    QObject::connect(&state, &AppState::isWaitingForKeychainChanged, [&](bool value) { waiting.push_back(value); });
    // An empty URL makes the deferred start fail at the URL check once the token arrives. Nothing
    // is left running.
    state.setSyncUrl(QString());  // refused: the start goes as far as the URL check and no further
    state.startSync();
    // A repeated start while waiting neither logs again nor emits the waiting signal again.
    state.startSync();  // already waiting: said once
    const Messages waited = {"Ready. Config: UserDefaults + Keychain",
                             "Waiting for the keychain before starting sync."};
    EXPECT_EQ(logMessages(state), waited);
    EXPECT_TRUE(state.isWaitingForKeychain());
    EXPECT_FALSE(state.isRunning());
    ASSERT_TRUE(doubles.tokens->answerRead());
    // When the read is answered, the waiting start resumes: it saves (keeping the stored token)
    // and then stops at the URL check.
    EXPECT_EQ(logMessages(state), waited + Messages({"Settings saved.", "Start failed: bad server URL."}));
    EXPECT_FALSE(state.isWaitingForKeychain());
    // One signal on entering the wait and one on leaving it.
    EXPECT_EQ(waiting, (std::vector<bool>{true, false}));
    EXPECT_EQ(doubles.tokens->stored, "stored-token");
}

TEST_F(AppStateTokenLoadTest, StartThatWaitedRunsWithTheStoredToken) {
    AppState state(doubles.services());
    state.setSyncUrl("ws://a/ws");
    state.startSync();
    ASSERT_TRUE(state.isWaitingForKeychain());
    EXPECT_TRUE(doubles.runs->all().empty());
    ASSERT_TRUE(doubles.tokens->answerRead());
    EXPECT_TRUE(state.isRunning());
    EXPECT_FALSE(state.isWaitingForKeychain());
    ASSERT_EQ(doubles.runs->all().size(), 1u);
    // The run created after the read carries the token that was read, not the empty one held
    // before.
    EXPECT_EQ(doubles.runs->last().config.token, "stored-token");
    EXPECT_TRUE(doubles.runs->last().started);
    EXPECT_EQ(logMessages(state).mid(1),
              Messages({"Waiting for the keychain before starting sync.", "Settings saved.", "Sync started."}));
}

TEST_F(AppStateTokenLoadTest, TokenTypedBeforeTheStoredOneArrivedWins) {
    AppState state(doubles.services());
    // Typing a token counts as loaded, so the save writes it at once.
    state.setToken("typed");
    EXPECT_TRUE(state.isTokenLoaded());
    state.saveSettings();
    EXPECT_EQ(doubles.tokens->stored, "typed");
    doubles.tokens->stored = QStringLiteral("stored-token");
    // The late read is ignored because the token is already loaded; its return value does not
    // matter here.
    doubles.tokens->answerRead();  // too late
    EXPECT_EQ(state.token(), "typed");
}

TEST_F(AppStateTokenLoadTest, StopCancelsAStartThatWaitsForTheToken) {
    AppState state(doubles.services());
    std::vector<std::pair<bool, bool>> reports;
    state.setOnStatusChanged([&](bool running, bool connected) { reports.emplace_back(running, connected); });
    state.setSyncUrl("ws://a/ws");
    state.startSync();
    ASSERT_TRUE(state.isWaitingForKeychain());
    // Stopping clears the wait, so the later answer starts nothing and logs nothing more.
    state.stopSync();
    EXPECT_FALSE(state.isWaitingForKeychain());
    ASSERT_TRUE(doubles.tokens->answerRead());
    EXPECT_EQ(logMessages(state),
              Messages({"Ready. Config: UserDefaults + Keychain", "Waiting for the keychain before starting sync."}));
    EXPECT_FALSE(state.isRunning());
    EXPECT_TRUE(doubles.runs->all().empty());
    // Only the stop's own report; the cancelled start never reported running.
    EXPECT_EQ(reports, (std::vector<std::pair<bool, bool>>{{false, false}}));
}

// A store that could not be read may still hold the user's token: saving the empty placeholder
// would erase it. Only a token the user typed is written.
TEST_F(AppStateTokenLoadTest, UnreadableStoreIsWrittenOnlyOnceATokenIsTyped) {
    // The read completes but reports the store as unreadable. The state then counts as loaded with
    // an empty token.
    doubles.tokens->isReadable = false;
    AppState state(doubles.services());
    ASSERT_TRUE(doubles.tokens->answerRead());
    EXPECT_TRUE(state.isTokenLoaded());
    EXPECT_EQ(state.token(), "");
    state.saveSettings();
    // The empty token is not written, so whatever the store held survives.
    EXPECT_EQ(doubles.tokens->stored, "stored-token");
    state.setToken("typed");
    state.saveSettings();
    // A typed token is written even though the store could not be read.
    EXPECT_EQ(doubles.tokens->stored, "typed");
}

}  // namespace
}  // namespace zarnith
