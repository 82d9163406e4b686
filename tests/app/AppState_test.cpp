#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include "app/AppState.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/LoopbackServer.h"

namespace zarnith {
namespace {

using testing::ConfigHome;
using testing::pumpUntil;

// The log's messages without their time stamps.
QStringList messages(const AppState& state) {
    QStringList lines = state.logText().split('\n', Qt::SkipEmptyParts);
    for (QString& line : lines)
        line = line.mid(11);
    return lines;
}

qsizetype characters(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

// A state whose stored token has been read, on a private configuration folder.
class AppStateTest : public ::testing::Test {
protected:
    void SetUp() override { testing::saveTokenNow(QString()); }
    std::unique_ptr<AppState> makeState() {
        auto state = std::make_unique<AppState>();
        EXPECT_TRUE(pumpUntil([&] { return state->isTokenLoaded(); }));
        return state;
    }
    ConfigHome home;
};

TEST_F(AppStateTest, FreshStartShowsExactlyTheReadyLine) {
    const auto state = makeState();
    static const QRegularExpression pattern(R"(^\[\d\d:\d\d:\d\d\] Ready\. Config: UserDefaults \+ Keychain\n$)");
    EXPECT_TRUE(pattern.match(state->logText()).hasMatch()) << state->logText().toStdString();
    EXPECT_FALSE(state->isRunning());
    EXPECT_FALSE(state->isConnected());
}

TEST_F(AppStateTest, StartsFromTheStoredSettingsAndToken) {
    testing::writeFile(home.settingsFile(),
                       "[General]\nsyncDir=/s\nsyncUrl=ws://h/ws\nsyncName=\nstartSyncOnLaunch=true\nalwaysOnTop=true\n");
    testing::saveTokenNow(QStringLiteral("stored-token"));
    const auto state = makeState();
    EXPECT_EQ(state->syncDir(), "/s");
    EXPECT_EQ(state->syncUrl(), "ws://h/ws");
    EXPECT_EQ(state->syncName(), "");
    EXPECT_TRUE(state->startSyncOnLaunch());
    EXPECT_FALSE(state->launchAtLogin());
    EXPECT_TRUE(state->alwaysOnTop());
    EXPECT_EQ(state->token(), "stored-token");
}

TEST_F(AppStateTest, SaveWritesSettingsAndTokenButNeverTheTokenIntoTheFileOrLog) {
    const auto state = makeState();
    const QString secret = QStringLiteral("tok-7f3a9c-secret");
    std::vector<bool> windowLevels;
    state->setOnAlwaysOnTopChanged([&](bool onTop) { windowLevels.push_back(onTop); });
    state->setSyncDir("/folder");
    state->setToken(secret);
    state->setAlwaysOnTop(true);
    state->saveSettings();

    EXPECT_EQ(messages(*state).last(), "Settings saved.");
    EXPECT_EQ(windowLevels, std::vector<bool>{true});
    const std::string file = testing::readFile(home.settingsFile());
    EXPECT_NE(file.find("syncDir=/folder"), std::string::npos);
    EXPECT_EQ(file.find(secret.toStdString()), std::string::npos);
    EXPECT_FALSE(state->logText().contains(secret));
    EXPECT_EQ(testing::loadTokenNow(), secret);
}

TEST_F(AppStateTest, LoginItemRegisteredElsewhereShowsAsOnAndSavingKeepsIt) {
    const std::string entry = "[Desktop Entry]\nType=Application\nExec=/elsewhere/zarnith\n";
    testing::writeFile(home.autostartEntry(), entry);
    const auto state = makeState();
    EXPECT_TRUE(state->launchAtLogin());
    state->saveSettings();
    EXPECT_EQ(testing::readFile(home.autostartEntry()), entry) << "no second registration";
    state->setLaunchAtLogin(false);
    state->saveSettings();
    EXPECT_FALSE(std::filesystem::exists(home.autostartEntry()));
}

TEST_F(AppStateTest, LoginItemFailureIsLoggedAndTheSaveGoesOn) {
    testing::writeFile(home.path() / "autostart", "a file where the folder should be");
    const auto state = makeState();
    bool windowLevelSet = false;
    state->setOnAlwaysOnTopChanged([&](bool) { windowLevelSet = true; });
    state->setLaunchAtLogin(true);
    state->saveSettings();
    const QStringList lines = messages(*state);
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines[lines.size() - 2].startsWith("Launch at Login update failed: ")) << lines.join('|').toStdString();
    EXPECT_GT(lines[lines.size() - 2].size(), QStringLiteral("Launch at Login update failed: ").size());
    EXPECT_EQ(lines.last(), "Settings saved.");
    EXPECT_TRUE(windowLevelSet);
    EXPECT_NE(testing::readFile(home.settingsFile()).find("launchAtLogin=true"), std::string::npos);
}

// Refused at once, before "Sync started.": what the engine cannot read (it would log "Bad sync URL."
// and never connect nor stop) and what it could never connect to.
TEST_F(AppStateTest, UnparsableServerAddressIsRefusedAfterSaving) {
    const auto state = makeState();
    std::vector<std::pair<bool, bool>> reports;
    state->setOnStatusChanged([&](bool running, bool connected) { reports.emplace_back(running, connected); });
    const QString urls[] = {
        QString(),
        QStringLiteral("ws://exa mple.com/ws"),
        QStringLiteral("ws://[::1/ws"),
        QStringLiteral("sync.example.com/ws"),  // no scheme
        QStringLiteral("localhost:8080/ws"),    // reads as the scheme "localhost"
        QStringLiteral("https://sync.example.com/ws"),
        QStringLiteral("ws:///ws"),             // no host
    };
    for (const QString& url : urls) {
        SCOPED_TRACE(url.toStdString());
        state->setSyncUrl(url);
        state->startSync();
        const QStringList lines = messages(*state);
        EXPECT_EQ(lines.mid(lines.size() - 2), QStringList({"Settings saved.", "Start failed: bad server URL."}));
        EXPECT_FALSE(state->isRunning());
        EXPECT_NE(testing::readFile(home.settingsFile()).find("syncUrl=" + url.toStdString() + "\n"), std::string::npos);
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(AppStateTest, WebSocketAddressesInAnyLetterCaseStart) {
    const auto state = makeState();
    testing::TempDir folder;
    state->setSyncDir(QString::fromStdString((folder / "sync").string()));
    for (const QString& url : {QStringLiteral("ws://127.0.0.1:1/ws"), QStringLiteral("WSS://[::1]:1/a/ws")}) {
        SCOPED_TRACE(url.toStdString());
        state->setSyncUrl(url);
        state->startSync();
        EXPECT_EQ(messages(*state).last(), "Sync started.");
        EXPECT_TRUE(state->isRunning());
        state->stopSync();
    }
}

TEST_F(AppStateTest, StopWithoutClientStillReportsStopped) {
    const auto state = makeState();
    std::vector<std::pair<bool, bool>> reports;
    state->setOnStatusChanged([&](bool running, bool connected) { reports.emplace_back(running, connected); });
    const QString before = state->logText();
    state->stopSync();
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
    state->log(QString(18, 'z'));  // a 30-character line
    EXPECT_EQ(state->logText().size(), AppState::logLimit);
    EXPECT_EQ(appended.size(), 30);
    EXPECT_TRUE(state->logText().endsWith(appended));
    EXPECT_EQ(state->logText(), before.mid(20) + appended);
    EXPECT_EQ(trimmed, 20);
}

TEST_F(AppStateTest, BoundCountsUserPerceivedCharactersAndNeverSplitsOne) {
    const auto state = makeState();
    // Each "é" is two code units (e + combining acute) but one character; the emoji is a surrogate pair.
    const QString decomposed = QString(450, 'e').replace("e", QStringLiteral("e\u0301")) + QStringLiteral("\U0001F600");
    for (int i = 0; i < 230; ++i) {
        state->log(decomposed);
        ASSERT_LE(characters(state->logText()), AppState::logLimit);
    }
    EXPECT_EQ(characters(state->logText()), AppState::logLimit);
    EXPECT_GT(state->logText().size(), AppState::logLimit * 3 / 2);
    const QChar first = state->logText().front();
    EXPECT_FALSE(first == QChar(0x0301) || first.isLowSurrogate()) << "cut inside a character";
}

TEST_F(AppStateTest, AppendedAndTrimmedSignalsReproduceTheLog) {
    const auto state = makeState();
    QString mirror = state->logText();
    int changes = 0;
    QObject::connect(state.get(), &AppState::logAppended, [&](const QString& line) { mirror += line; });
    QObject::connect(state.get(), &AppState::logTrimmed, [&](int count) { mirror.remove(0, count); });
    QObject::connect(state.get(), &AppState::logTextChanged, [&] { ++changes; });
    for (int i = 0; i < 1500; ++i)
        state->log(QString::number(i) + QString(i % 211, QChar(0x00E9)));
    EXPECT_EQ(mirror, state->logText());
    EXPECT_EQ(changes, 1500);
    EXPECT_EQ(characters(state->logText()), AppState::logLimit);
}

TEST_F(AppStateTest, ChosenFolderChangesOnlySyncDir) {
    const auto state = makeState();
    state->saveSettings();
    const std::string stored = testing::readFile(home.settingsFile());
    const QString original = state->syncDir();

    state->chooseFolder();  // no chooser installed: nothing happens
    EXPECT_EQ(state->syncDir(), original);

    QString askedTitle, askedStart;
    std::optional<QString> answer;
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
    EXPECT_EQ(testing::readFile(home.settingsFile()), stored);
    EXPECT_EQ(state->logText(), logBefore);
}

TEST_F(AppStateTest, OpeningTheFolderCreatesItFirst) {
    const auto state = makeState();
    testing::TempDir dir;
    const QString folder = QString::fromStdString((dir / "a/b/sync").string());
    state->setSyncDir(folder);
    state->openSyncFolder();  // without an opener only the folder is made
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/sync"));
    std::filesystem::remove_all(dir / "a");
    QStringList opened;
    state->setFolderOpener([&](const QString& path) {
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
    state->setSyncUrl("ws://a/ws");
    state->setSyncUrl("ws://b/ws");
    EXPECT_EQ(seen, QStringList({"ws://a/ws", "ws://b/ws"}));
}

TEST(AppStateVersion, IsTheProjectVersion) { EXPECT_EQ(AppState::appVersionText(), "v0.1.5.4"); }

// The token arrives after construction. Until it has, a save or a start must not treat the empty
// placeholder as the user's token: that would erase the stored one.
class AppStateTokenLoadTest : public ::testing::Test {
protected:
    void SetUp() override { testing::saveTokenNow(QStringLiteral("stored-token")); }
    ConfigHome home;
};

TEST_F(AppStateTokenLoadTest, SaveBeforeTheTokenArrivedKeepsTheStoredOne) {
    AppState state;
    ASSERT_FALSE(state.isTokenLoaded());
    state.saveSettings();
    ASSERT_TRUE(pumpUntil([&] { return state.isTokenLoaded(); }));
    EXPECT_EQ(state.token(), "stored-token");
    EXPECT_EQ(testing::loadTokenNow(), "stored-token");
}

TEST_F(AppStateTokenLoadTest, StartBeforeTheTokenArrivedShowsThatItWaitsAndRunsOnceItHas) {
    AppState state;
    ASSERT_FALSE(state.isTokenLoaded());
    std::vector<bool> waiting;
    QObject::connect(&state, &AppState::isWaitingForKeychainChanged, [&](bool value) { waiting.push_back(value); });
    state.setSyncUrl(QString());  // refused: the start goes as far as the URL check and no further
    state.startSync();
    state.startSync();  // already waiting: said once
    const QStringList waited = {"Ready. Config: UserDefaults + Keychain", "Waiting for the keychain before starting sync."};
    EXPECT_EQ(messages(state), waited);
    EXPECT_TRUE(state.isWaitingForKeychain());
    EXPECT_FALSE(state.isRunning());
    ASSERT_TRUE(pumpUntil([&] { return messages(state).size() == 4; }));
    EXPECT_EQ(messages(state), waited + QStringList({"Settings saved.", "Start failed: bad server URL."}));
    EXPECT_FALSE(state.isWaitingForKeychain());
    EXPECT_EQ(waiting, (std::vector<bool>{true, false}));
    EXPECT_EQ(testing::loadTokenNow(), "stored-token");
}

TEST_F(AppStateTokenLoadTest, StartThatWaitedConnectsWithTheStoredToken) {
    testing::TempDir folder;
    testing::LoopbackServer server;
    AppState state;
    state.setSyncDir(QString::fromStdString((folder / "sync").string()));
    state.setSyncUrl(QString::fromStdString(server.wsUrl()));
    state.startSync();
    ASSERT_TRUE(state.isWaitingForKeychain());
    ASSERT_TRUE(pumpUntil([&] { return state.isRunning(); }));
    EXPECT_FALSE(state.isWaitingForKeychain());
    const auto hello = server.waitForMessage([](const testing::ReceivedMessage& message) {
        const auto* object = message.json.if_object();
        return object && object->if_contains("type") && object->at("type") == "hello";
    });
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->json.at("token"), boost::json::value("stored-token"));
    EXPECT_EQ(messages(state).mid(1, 3), QStringList({"Waiting for the keychain before starting sync.",
                                                      "Settings saved.", "Sync started."}));
    state.stopSync();
}

TEST_F(AppStateTokenLoadTest, TokenTypedBeforeTheStoredOneArrivedWins) {
    AppState state;
    ASSERT_FALSE(state.isTokenLoaded());
    state.setToken("typed");
    EXPECT_TRUE(state.isTokenLoaded());
    state.saveSettings();
    EXPECT_EQ(testing::loadTokenNow(), "typed");
    EXPECT_EQ(state.token(), "typed");
}

TEST_F(AppStateTokenLoadTest, StopCancelsAStartThatWaitsForTheToken) {
    AppState state;
    std::vector<std::pair<bool, bool>> reports;
    state.setOnStatusChanged([&](bool running, bool connected) { reports.emplace_back(running, connected); });
    state.setSyncUrl(QString());
    state.startSync();
    ASSERT_TRUE(state.isWaitingForKeychain());
    state.stopSync();
    EXPECT_FALSE(state.isWaitingForKeychain());
    ASSERT_TRUE(pumpUntil([&] { return state.isTokenLoaded(); }));
    EXPECT_EQ(messages(state), QStringList({"Ready. Config: UserDefaults + Keychain",
                                            "Waiting for the keychain before starting sync."}));
    EXPECT_FALSE(state.isRunning());
    EXPECT_EQ(reports, (std::vector<std::pair<bool, bool>>{{false, false}}));
}

}  // namespace
}  // namespace zarnith
