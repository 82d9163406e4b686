// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <qt6keychain/keychain.h>

#include "app/KeychainStore.h"
#include "tests/support/qt/QtTestSupport.h"

// These run against the session's real secret service (the test command starts one in a private
// D-Bus session), on the one item "zarnith" / "sync-token".
namespace zarnith {
namespace {

using testing::loadTokenNow;
using testing::saveTokenNow;

void deleteStoredToken() {
    auto* job = new QKeychain::DeletePasswordJob(QStringLiteral("zarnith"));
    job->setKey(QStringLiteral("sync-token"));
    bool done = false;
    QObject::connect(job, &QKeychain::Job::finished, [&] { done = true; });
    job->start();
    ASSERT_TRUE(testing::pumpUntil([&] { return done; }));
}

TEST(KeychainStore, NoItemLoadsAsNoneFromAReadableStore) {
    deleteStoredToken();
    bool readable = false;
    EXPECT_EQ(loadTokenNow(&readable), std::nullopt);
    EXPECT_TRUE(readable);
}

TEST(KeychainStore, SavedTokenLoadsBackAndASecondSaveReplacesIt) {
    deleteStoredToken();
    saveTokenNow(QStringLiteral("first-tøken ✓"));
    EXPECT_EQ(loadTokenNow(), QStringLiteral("first-tøken ✓"));
    saveTokenNow(QStringLiteral("second"));
    EXPECT_EQ(loadTokenNow(), QStringLiteral("second"));
}

TEST(KeychainStore, EmptyTokenIsStoredAsEmptyNotAsNone) {
    saveTokenNow(QStringLiteral("something"));
    saveTokenNow(QString());
    const std::optional<QString> loaded = loadTokenNow();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, QString());
}

TEST(KeychainStore, BytesThatAreNotUtf8LoadAsNone) {
    // The store keeps binary data as a separate item from text, which a lookup could find first.
    deleteStoredToken();
    testing::saveBinaryTokenNow(QByteArray("ok\xff\xfe", 4));
    EXPECT_EQ(loadTokenNow(), std::nullopt);
}

TEST(KeychainStore, JobsRunInTheOrderTheyWereQueued) {
    saveTokenNow(QStringLiteral("older"));
    KeychainStore::saveToken(QStringLiteral("newer"));
    EXPECT_EQ(loadTokenNow(), QStringLiteral("newer"));
}

// Without any secret service the store is silent: loading gives none, saving changes nothing and
// writes no plain-text file in its place.
TEST(KeychainStore, WithoutSecretServiceLoadGivesNoneAndSaveWritesNothing) {
    if (!testing::isChildRun()) {
        testing::TempDir home;
        ASSERT_EQ(testing::runThisBinary(
                      "KeychainStore.WithoutSecretServiceLoadGivesNoneAndSaveWritesNothing",
                      {"DBUS_SESSION_BUS_ADDRESS=disabled:", "HOME=" + home.path().string(),
                       "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_DATA_HOME=" + (home / "data").string()}),
                  0);
        // Nothing may have been written anywhere in the child's home (no insecure fallback).
        EXPECT_TRUE(std::filesystem::is_empty(home.path()));
        return;
    }
    saveTokenNow(QStringLiteral("never-stored"));
    bool readable = true;
    EXPECT_EQ(loadTokenNow(&readable), std::nullopt);
    EXPECT_FALSE(readable) << "an unreadable store must not look like an empty one";
}

}  // namespace
}  // namespace zarnith
