// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include "app/LoginItemManager.h"
#include "tests/support/qt/QtTestSupport.h"

namespace zarnith {
namespace {

using testing::ConfigHome;

// ConfigHome redirects the config directory for this test. setEnabled returns an error_code that
// is false on success, hence ASSERT_FALSE.
TEST(LoginItemManager, EnablingWritesAnAutostartEntryThatStartsThisProgram) {
    ConfigHome home;
    EXPECT_FALSE(LoginItemManager::isEnabled());
    ASSERT_FALSE(LoginItemManager::setEnabled(true));
    EXPECT_TRUE(LoginItemManager::isEnabled());

    const std::string entry = testing::readFile(home.autostartEntry());
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
    EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
    const std::string program = QCoreApplication::applicationFilePath().toStdString();
    // The program path is written in double quotes after Exec=, each key on its own line.
    EXPECT_NE(entry.find("\nExec=\"" + program + "\"\n"), std::string::npos) << entry;
    // Exactly one file in autostart: any temporary file used to write the entry has been renamed
    // or removed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path() / "autostart"), {}), 1)
        << "no temporary file left behind";

    ASSERT_FALSE(LoginItemManager::setEnabled(false));
    EXPECT_FALSE(LoginItemManager::isEnabled());
    // Disabling a self-written, enabled entry deletes the file.
    EXPECT_FALSE(std::filesystem::exists(home.autostartEntry()));
}

TEST(LoginItemManager, EntryExistsButHiddenIsNotEnabled) {
    struct Case {
        const char* content;
        bool enabled;
    };
    // Only Hidden=true in the [Desktop Entry] group disables. Spaces around '=' and a CRLF ending
    // are tolerated, while the same key under another group is ignored.
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=x\n", true},
        {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=x\nHidden = true\r\n", false},
        {"[Desktop Entry]\nExec=x\nHidden=false\n", true},
        {"[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},  // another group's key
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        ConfigHome home;
        testing::writeFile(home.autostartEntry(), c.content);
        EXPECT_EQ(LoginItemManager::isEnabled(), c.enabled);
    }
}

TEST(LoginItemManager, EnablingReplacesAHiddenEntryAndDisablingLeavesItAlone) {
    ConfigHome home;
    testing::writeFile(home.autostartEntry(), "[Desktop Entry]\nExec=x\nHidden=true\n");
    // A hidden entry already reads as disabled, so disabling leaves the file in place.
    ASSERT_FALSE(LoginItemManager::setEnabled(false));
    EXPECT_TRUE(std::filesystem::exists(home.autostartEntry())) << "a switched-off entry is not ours to delete";
    // Enabling rewrites the hidden entry so it reads as enabled.
    ASSERT_FALSE(LoginItemManager::setEnabled(true));
    EXPECT_TRUE(LoginItemManager::isEnabled());
}

TEST(LoginItemManager, AnEnabledEntryIsLeftAsItIs) {
    ConfigHome home;
    const std::string foreign = "[Desktop Entry]\nType=Application\nExec=/elsewhere/zarnith\n";
    testing::writeFile(home.autostartEntry(), foreign);
    // An entry that already reads as enabled counts as done and is not rewritten, even though its
    // Exec names another program.
    ASSERT_FALSE(LoginItemManager::setEnabled(true));
    EXPECT_EQ(testing::readFile(home.autostartEntry()), foreign);
}

TEST(LoginItemManager, FailureCarriesAReadableDescription) {
    ConfigHome home;
    // A plain file where the autostart folder belongs makes creating the entry fail. The error
    // must carry a message, and nothing reads as enabled afterwards.
    testing::writeFile(home.path() / "autostart", "a file where the folder should be");
    const std::error_code error = LoginItemManager::setEnabled(true);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error.message().empty());
    EXPECT_FALSE(LoginItemManager::isEnabled());
}

// A program path with characters that are special in an Exec key still names the same file.
TEST(LoginItemManager, ExecKeyQuotesTheProgramPath) {
    // In the copy run from the odd folder, its own path contains $, % and quotes.
    if (testing::isChildRun()) {
        ConfigHome home;
        ASSERT_FALSE(LoginItemManager::setEnabled(true));
        const std::string entry = testing::readFile(home.autostartEntry());
        EXPECT_NE(entry.find(R"(Exec="/)"), std::string::npos);
        // In the file each $ and quote is preceded by two backslashes and % is doubled, layered
        // escaping that still resolves to the real path.
        EXPECT_NE(entry.find(R"(odd \\$ 100%% \\"dir\\"/app_tests")"), std::string::npos) << entry;
        return;
    }
    testing::TempDir dir;
    const auto odd = dir / "odd $ 100% \"dir\"";
    std::filesystem::create_directories(odd);
    const auto copy = odd / "app_tests";
    // The binary is copied into the odd folder so that applicationFilePath, which the entry is
    // built from, contains the special characters.
    std::filesystem::copy_file(QCoreApplication::applicationFilePath().toStdString(), copy);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("ZARNITH_APP_TEST_CHILD", "1");
    child.setProcessEnvironment(env);
    // The copy runs only this test, in child mode, with up to 60 000 ms to finish.
    child.start(QString::fromStdString(copy.string()), {"--gtest_filter=LoginItemManager.ExecKeyQuotesTheProgramPath"});
    ASSERT_TRUE(child.waitForFinished(60'000));
    EXPECT_EQ(child.exitCode(), 0);
}

}  // namespace
}  // namespace zarnith
