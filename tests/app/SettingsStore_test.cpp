// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <QDir>
#include <QSettings>
#include <QSysInfo>
#include <QUrl>

#include "app/ServerTrust.h"
#include "app/SettingsStore.h"
#include "tests/support/qt/QtTestSupport.h"

namespace zarnith {
namespace {

using testing::ConfigHome;

TEST(SettingsStore, FirstRunGivesTheDefaults) {
    ConfigHome home;
    const ZarnithSettings settings = SettingsStore::load();
    // With no file, syncDir defaults to home/zarnith and syncName to the host name, or "mac" when
    // the host name is empty. All three switches default to false.
    EXPECT_EQ(settings.syncDir, QDir::homePath() + "/zarnith");
    EXPECT_EQ(settings.syncUrl, QString::fromLatin1(SettingsStore::defaultSyncUrl));
    const QString host = QSysInfo::machineHostName();
    EXPECT_EQ(settings.syncName, host.isEmpty() ? QStringLiteral("mac") : host);
    EXPECT_FALSE(settings.startSyncOnLaunch);
    EXPECT_FALSE(settings.launchAtLogin);
    EXPECT_FALSE(settings.alwaysOnTop);
    // Loading defaults must not create the settings file.
    EXPECT_FALSE(std::filesystem::exists(home.settingsFile())) << "loading must not write";
}

TEST(SettingsStore, DefaultServerAddressIsASecureWebSocketOnPathWs) {
    // StrictMode rejects a loosely formed URL, so the default must parse cleanly.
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
    // Reading through a separate QSettings on the file shows the values were flushed to disk, not
    // just held in memory.
    QSettings file(QString::fromStdString(home.settingsFile().string()), QSettings::IniFormat);
    // Exactly six keys: syncName is written even when empty, and booleans are stored as the text
    // "true" or "false".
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
    // Only two keys are present: the empty syncName stays empty and alwaysOnTop is read. Every
    // absent key takes its own default.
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
    // The child sets XDG_CONFIG_HOME before it starts, because the settings path is resolved from
    // the process environment.
    if (testing::isChildRun()) {
        SettingsStore::save({"/from-child", "ws://c/ws", "child", false, false, false});
        return;
    }
    testing::TempDir config;
    ASSERT_EQ(testing::runThisBinary("SettingsStore.FileLivesUnderXdgConfigHome",
                                     {"XDG_CONFIG_HOME=" + config.path().string()}),
              0);
    // The file lands at $XDG_CONFIG_HOME/zarnith/zarnith.conf.
    EXPECT_NE(testing::readFile(config / "zarnith/zarnith.conf").find("syncDir=/from-child"), std::string::npos);
}

// The trust keys sit beside the six and never change them; a device without them writes none.
TEST(SettingsStore, ServerTrustIsKeptBesideTheSixSettings) {
    ConfigHome home;
    const ZarnithSettings six{"/sync", "wss://nas:8421/ws", "desk", true, false, true};
    SettingsStore::save(six);
    // Saving an empty trust adds no keys, so the file still holds only the six.
    SettingsStore::saveTrust({});
    EXPECT_EQ(QSettings(QString::fromStdString(home.settingsFile().string()), QSettings::IniFormat).allKeys().size(),
              6);

    const ServerTrust trust{"/home/me/ca.pem", QString(64, QLatin1Char('f')), "nas:8421"};
    SettingsStore::saveTrust(trust);
    EXPECT_EQ(SettingsStore::loadTrust(), trust);
    // The trust keys neither change the six on load nor get overwritten when the six are saved
    // again.
    EXPECT_EQ(SettingsStore::load(), six);
    SettingsStore::save(six);
    EXPECT_EQ(SettingsStore::loadTrust(), trust) << "saving the six leaves the trust alone";
}

TEST(CertificatePin, FingerprintsAreTakenInTheFormsPeopleCopy) {
    const QString digits = QStringLiteral("971ade10353ee16bf8ff6ba47c331f150143bf8929521b7c85f54f90a11f7d85");
    // Shown as upper-case byte pairs separated by colons.
    const QString colons = CertificatePin::displayed(digits);
    EXPECT_EQ(colons,
              "97:1A:DE:10:35:3E:E1:6B:F8:FF:6B:A4:7C:33:1F:15:01:43:BF:89:29:52:1B:7C:85:F5:4F:90:A1:1F:7D:85");
    // Accepted: either case, colon-separated, with "SHA256:" or "sha256 Fingerprint=" in front,
    // and surrounding whitespace. Each normalizes to 64 lower-case hex digits.
    const QString taken[] = {
        digits, digits.toUpper(), colons, "SHA256:" + colons, "sha256 Fingerprint=" + colons, "  " + colons + "\n"};
    for (const QString& text : taken)
        EXPECT_EQ(CertificatePin::normalized(text), digits) << text.toStdString();
    // Refused: empty, 63 or 65 digits, a non-hex digit, or a fingerprint labelled with another
    // algorithm.
    const QString refused[] = {"", digits.left(63), digits + "0", digits.left(63) + "g", "MD5:" + colons};
    for (const QString& text : refused)
        EXPECT_EQ(CertificatePin::normalized(text), std::nullopt) << text.toStdString();
}

TEST(CertificatePin, AServerIsItsHostAndPort) {
    // The host is lower-cased and the scheme's default port is added (443 for wss, 80 for ws).
    // Text that does not parse gives an empty server.
    EXPECT_EQ(CertificatePin::serverOf("wss://NAS.home.arpa/ws"), "nas.home.arpa:443");
    EXPECT_EQ(CertificatePin::serverOf("wss://192.168.1.20:8421/team/ws"), "192.168.1.20:8421");
    EXPECT_EQ(CertificatePin::serverOf("ws://localhost/ws"), "localhost:80");
    EXPECT_EQ(CertificatePin::serverOf("not a url"), "");
}

}  // namespace
}  // namespace zarnith
