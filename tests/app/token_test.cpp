// SPDX-License-Identifier: Apache-2.0
// The token as the application handles it: kept in the secret store and handed to the engine, never
// written into the configuration folder or shown in the activity log, whatever happens to the
// connection and however often the settings are saved.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "app/AppState.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/EngineHarness.h"
#include "tests/support/LoopbackServer.h"

namespace zarnith {
namespace {

using testing::LoopbackServer;
using testing::pumpUntil;
using testing::ReceivedMessage;

// Every file below `root` whose bytes contain `text`.
std::vector<std::filesystem::path> filesHolding(const std::filesystem::path& root, const std::string& text) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file() && testing::readFile(entry.path()).find(text) != std::string::npos)
            found.push_back(entry.path());
    return found;
}

auto helloWith(const std::string& token, std::size_t connection) {
    return [token, connection](const ReceivedMessage& message) {
        const auto* object = message.json.if_object();
        return object && message.connection == connection && object->if_contains("type") &&
               object->at("type") == "hello" && object->at("token") == boost::json::value(token);
    };
}

class AppTokenTest : public ::testing::Test {
protected:
    void SetUp() override { testing::saveTokenNow(QString()); }

    bool logShows(const QString& text) const { return state->logText().contains(text); }

    testing::ConfigHome home;
    testing::TempDir folder;
    LoopbackServer server;
    std::unique_ptr<AppState> state;
};

TEST_F(AppTokenTest, NeitherTheConfigurationFolderNorTheLogEverShowsTheToken) {
    const std::string first = "tok-app-5Jd8-first", second = "tok-app-2Wq6-second";
    // A server that echoes the token in its error body must not get it into the log either.
    server.setManifestResponse(500, "unauthorized: " + first);
    SyncRuntime runtime;
    runtime.timing = testing::fastTiming();
    state = std::make_unique<AppState>(runtime);
    ASSERT_TRUE(pumpUntil([&] { return state->isTokenLoaded(); }));
    state->setSyncDir(QString::fromStdString((folder / "sync").string()));
    state->setSyncUrl(QString::fromStdString(server.wsUrl()));
    state->setSyncName("desk");
    state->setToken(QString::fromStdString(first));
    state->setLaunchAtLogin(true);  // the autostart entry lives in the configuration folder too
    state->setAlwaysOnTop(true);
    state->saveSettings();

    state->startSync();
    ASSERT_TRUE(server.waitForMessage(helloWith(first, 1)));
    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); }));
    // An upload, then its verification against a manifest request that fails.
    testing::writeFile(folder / "sync/notes.txt", "notes");
    ASSERT_TRUE(pumpUntil([&] { return logShows("Server verification failed: "); }));
    ASSERT_FALSE(server.manifestRequests().empty());
    EXPECT_EQ(server.manifestRequests().front().authorization, "Bearer " + first);

    server.dropConnection();
    ASSERT_TRUE(pumpUntil([&] { return logShows("Connection error: "); }));
    ASSERT_TRUE(server.waitForMessage(helloWith(first, 2)));
    state->stopSync();

    // A new token replaces the old one in the store and in the next greeting, and only there.
    state->setToken(QString::fromStdString(second));
    state->startSync();
    ASSERT_TRUE(server.waitForMessage(helloWith(second, 3)));
    state->stopSync();
    state->saveSettings();

    EXPECT_EQ(testing::loadTokenNow(), QString::fromStdString(second));
    ASSERT_TRUE(std::filesystem::exists(home.settingsFile()));
    ASSERT_TRUE(std::filesystem::exists(home.autostartEntry()));
    for (const std::string& token : {first, second}) {
        SCOPED_TRACE(token);
        EXPECT_EQ(filesHolding(home.path(), token), std::vector<std::filesystem::path>{});
        EXPECT_EQ(filesHolding(folder.path(), token), std::vector<std::filesystem::path>{});
        EXPECT_FALSE(logShows(QString::fromStdString(token)));
    }
}

}  // namespace
}  // namespace zarnith
