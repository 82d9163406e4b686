// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <QDir>
#include <QSettings>
#include <QSysInfo>
#include <QUrl>

#include "app/SettingsStore.h"
#include "tests/support/qt/QtTestSupport.h"

namespace zarnith {
namespace {

using testing::ConfigHome;

TEST(SettingsStore, FirstRunGivesTheDefaults) {
    ConfigHome home;
    const ZarnithSettings settings = SettingsStore::load();
    EXPECT_EQ(settings.syncDir, QDir::homePath() + "/zarnith");
    EXPECT_EQ(settings.syncUrl, QString::fromLatin1(SettingsStore::defaultSyncUrl));
    const QString host = QSysInfo::machineHostName();
    EXPECT_EQ(settings.syncName, host.isEmpty() ? QStringLiteral("mac") : host);
    EXPECT_FALSE(settings.startSyncOnLaunch);
    EXPECT_FALSE(settings.launchAtLogin);
    EXPECT_FALSE(settings.alwaysOnTop);
    EXPECT_FALSE(std::filesystem::exists(home.settingsFile())) << "loading must not write";
}

TEST(SettingsStore, DefaultServerAddressIsASecureWebSocketOnPathWs) {
    const QUrl url(QString::fromLatin1(SettingsStore::defaultSyncUrl), QUrl::StrictMode);
    EXPECT_TRUE(url.isValid());
    EXPECT_EQ(url.scheme(), "wss");
    EXPECT_EQ(url.path(), "/ws");
}

TEST(SettingsStore, SavedSettingsLoadBackEqualIncludingEmptyTexts) {
    const ZarnithSettings cases[] = {
        {"/data/sync folder/ü", "ws://127.0.0.1:9000/ws", "laptop", true, true, true},
        {"", "", "", false, true, false},  // stored empty texts stay empty, no default creeps in
        {"relative/dir", "wss://h/ws?x=1", "名前", true, false, true},
    };
    for (const ZarnithSettings& settings : cases) {
        SCOPED_TRACE(settings.syncDir.toStdString());
        ConfigHome home;
        SettingsStore::save(settings);
        EXPECT_EQ(SettingsStore::load(), settings);
    }
}

TEST(SettingsStore, SaveFlushesTheFileWithTheSixKeys) {
    ConfigHome home;
    SettingsStore::save({"/s", "ws://x/ws", "", true, false, true});
    // Read back the way another process would: straight from the file, with a fresh reader.
    ASSERT_TRUE(std::filesystem::exists(home.settingsFile()));
    QSettings file(QString::fromStdString(home.settingsFile().string()), QSettings::IniFormat);
    EXPECT_EQ(file.allKeys().size(), 6);
    EXPECT_EQ(file.value("syncDir").toString(), "/s");
    EXPECT_EQ(file.value("syncUrl").toString(), "ws://x/ws");
    EXPECT_TRUE(file.contains("syncName"));
    EXPECT_EQ(file.value("syncName").toString(), "");
    EXPECT_EQ(file.value("startSyncOnLaunch").toString(), "true");
    EXPECT_EQ(file.value("launchAtLogin").toString(), "false");
    EXPECT_EQ(file.value("alwaysOnTop").toString(), "true");
}

TEST(SettingsStore, AbsentKeysFallBackOneByOne) {
    ConfigHome home;
    testing::writeFile(home.settingsFile(), "[General]\nsyncName=\nalwaysOnTop=true\n");
    const ZarnithSettings settings = SettingsStore::load();
    EXPECT_EQ(settings.syncName, "");
    EXPECT_TRUE(settings.alwaysOnTop);
    EXPECT_EQ(settings.syncDir, QDir::homePath() + "/zarnith");
    EXPECT_EQ(settings.syncUrl, QString::fromLatin1(SettingsStore::defaultSyncUrl));
    EXPECT_FALSE(settings.launchAtLogin);
}

// The whole chain as the program meets it: XDG_CONFIG_HOME set before the process starts.
TEST(SettingsStore, FileLivesUnderXdgConfigHome) {
    if (testing::isChildRun()) {
        SettingsStore::save({"/from-child", "ws://c/ws", "child", false, false, false});
        return;
    }
    testing::TempDir config;
    ASSERT_EQ(testing::runThisBinary("SettingsStore.FileLivesUnderXdgConfigHome",
                                     {"XDG_CONFIG_HOME=" + config.path().string()}),
              0);
    EXPECT_NE(testing::readFile(config / "zarnith/zarnith.conf").find("syncDir=/from-child"), std::string::npos);
}

}  // namespace
}  // namespace zarnith
