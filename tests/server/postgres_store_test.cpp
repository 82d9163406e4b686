// SPDX-License-Identifier: Apache-2.0
// What only the PostgreSQL back-end does: its layout's migrations, one winner among several
// instances, announcing commits, and riding out a database that goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <libpq-fe.h>

#include "protocol/Sha256.h"
#include "server/Postgres.h"
#include "server/PostgresStore.h"
#include "tests/server/OutcomeName.h"
#include "tests/server/StoreChanges.h"
#include "tests/support/TestPostgres.h"

namespace zarnith::server {
namespace {

using namespace std::chrono_literals;
using testing::put;
namespace postgres = zarnith::testing::postgres;

std::unique_ptr<PostgresStore> open(const std::string& url) {
    std::string detail;
    auto opened = PostgresStore::open(url, detail);
    if (!opened)
        throw std::runtime_error("cannot open " + url + ": " + opened.error().message() + " " + detail);
    return std::move(opened).value();
}

int migrate(const std::string& url) {
    std::string detail;
    const auto before = PostgresStore::migrate(url, detail);
    if (!before)
        throw std::runtime_error("cannot migrate " + url + ": " + before.error().message() + " " + detail);
    return *before;
}

void execute(const std::string& url, const std::string& sql) {
    Postgres::Connection db(url);
    const auto done = db.execute(sql.c_str());
    ASSERT_TRUE(done.ok()) << sql << ": " << db.lastMessage();
}

// Signals as they come from the listener's thread, waited for by the test.
class Signals {
public:
    StoreSignals hooks() {
        return {.changed = [this] { note([this] { ++changes_; }); },
                .reachability = [this](bool reachable) { note([&] { (reachable ? backs_ : losses_)++; }); }};
    }
    bool waitFor(const std::function<bool(int changes, int losses, int backs)>& condition) {
        std::unique_lock lock(mutex_);
        return seen_.wait_for(lock, 30s, [&] { return condition(changes_, losses_, backs_); });
    }
    int changes() {
        std::lock_guard lock(mutex_);
        return changes_;
    }

private:
    void note(const std::function<void()>& count) {
        std::lock_guard lock(mutex_);
        count();
        seen_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable seen_;
    int changes_ = 0, losses_ = 0, backs_ = 0;
};

class PostgresStoreTest : public ::testing::Test {
protected:
    const std::string url = postgres::freshDatabase(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(PostgresStoreTest, ServesOnlyTheLayoutItKnows) {
    std::string detail;
    EXPECT_EQ(PostgresStore::open(url, detail).error(), StoreError::olderStore) << "a database never migrated";

    // Two servers upgrading at once: one lays it out, the other finds it done.
    std::atomic<int> before[2] = {-1, -1};
    std::thread first([&] { before[0] = migrate(url); });
    std::thread second([&] { before[1] = migrate(url); });
    first.join();
    second.join();
    EXPECT_EQ(before[0] + before[1], PostgresStore::schemaVersion) << before[0] << " and " << before[1];
    EXPECT_TRUE(PostgresStore::open(url, detail).ok()) << detail;

    execute(url, "UPDATE zarnith_schema SET version = " + std::to_string(PostgresStore::schemaVersion + 1));
    EXPECT_EQ(PostgresStore::open(url, detail).error(), StoreError::newerStore);
    EXPECT_EQ(PostgresStore::migrate(url, detail).error(), StoreError::newerStore);
}

TEST_F(PostgresStoreTest, UnreachableDatabasesAreReportedWithTheirReason) {
    struct Case {
        const char* what;
        std::string url;
        std::string detail;  // part of what the database's library said
    };
    const std::vector<Case> cases = {
        {"no such database", postgres::withDatabase(url, "no_such_database"), "no_such_database"},
        {"no server at that socket", "postgresql:///postgres?host=/nonexistent", "/nonexistent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string detail;
        const auto opened = PostgresStore::open(c.url, detail);
        ASSERT_FALSE(opened.ok());
        EXPECT_TRUE(Postgres::isConnectionError(opened.error())) << opened.error().message();
        EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
    }
}

// Contents go in pieces and come back whole; entries are found by any path a file system allows,
// however long.
TEST_F(PostgresStoreTest, KeepsLargeContentsAndLongPaths) {
    migrate(url);
    auto store = open(url);
    const std::string large(3 * 1024 * 1024 + 17, 'x');
    const std::string longPath = std::string(2000, 'd') + "/" + std::string(2000, 'f');
    const std::vector<Change> batch = {put("large.bin", 10, large), put("empty", 10, ""), put(longPath, 10, "deep")};
    ASSERT_TRUE(store->apply(batch).ok());
    EXPECT_EQ(**store->content(Sha256::of(large)), large);
    EXPECT_EQ(**store->content(Sha256::of("")), "");
    EXPECT_EQ(store->entry("s", longPath).value()->hash, Sha256::of("deep"));
    EXPECT_TRUE(store->heldTime("s", longPath, 10).value());
    ASSERT_TRUE(store->apply(std::vector<Change>{put(longPath, 20, "deeper")}).ok());
    EXPECT_EQ(store->versions("s", longPath)->size(), 1u);
}

// Two instances take puts of one path at the same moment: every put is decided against the one
// before it, whichever instance took it, so the newest wins and each one replaced is kept.
TEST_F(PostgresStoreTest, CompetingPutsFromTwoInstancesHaveOneWinner) {
    migrate(url);
    auto first = open(url);
    auto second = open(url);
    constexpr int perInstance = 40;
    std::atomic<bool> go{false};
    std::vector<ChangeResult> results[2];
    std::atomic<int> failures{0};
    const auto race = [&](Store& store, int instance) {
        while (!go) {
        }
        for (int i = 0; i < perInstance; ++i) {
            // The instances' times interleave: 1, 3, 5, ... and 2, 4, 6, ...
            const std::int64_t time = 2 * i + 1 + instance;
            const auto result =
                store.apply(std::vector<Change>{put("shared.txt", time, "from " + std::to_string(time))});
            if (!result)
                ++failures;
            else
                results[instance].push_back(result->front());
        }
    };
    std::thread a(race, std::ref(*first), 0);
    std::thread b(race, std::ref(*second), 1);
    go = true;
    a.join();
    b.join();
    ASSERT_EQ(failures, 0);

    const Entry winner = first->entry("s", "shared.txt").value().value();
    EXPECT_EQ(winner.timeNs, 2 * perInstance);
    EXPECT_EQ(second->entry("s", "shared.txt").value().value(), winner);
    std::set<std::int64_t> sequences;
    int accepted = 0;
    for (const auto& side : results) {
        std::int64_t lastTime = 0;
        for (const ChangeResult& result : side) {
            ASSERT_TRUE(result.outcome == Outcome::accepted || result.outcome == Outcome::stale)
                << testing::name(result.outcome);
            ASSERT_TRUE(result.current.has_value());
            // What an instance sees at the path never gets older.
            EXPECT_GE(result.current->timeNs, lastTime);
            lastTime = result.current->timeNs;
            if (result.outcome == Outcome::accepted) {
                ++accepted;
                EXPECT_TRUE(sequences.insert(result.current->sequence).second)
                    << "two winners at #" << result.current->sequence;
            }
        }
    }
    // Every accepted put but the current one is kept as a version, with its content.
    const auto versions = first->versions("s", "shared.txt").value();
    EXPECT_EQ(static_cast<int>(versions.size()), accepted - 1);
    for (const Version& version : versions)
        EXPECT_EQ(**first->content(version.hash), "from " + std::to_string(version.mtimeNs));
    EXPECT_EQ(first->lastSequence().value(), accepted);
}

// A commit by one instance reaches another's listener; a listener whose connection is cut says
// so, comes back by itself, and catches up.
TEST_F(PostgresStoreTest, AnnouncesCommitsAndTheLossOfTheDatabase) {
    migrate(url);
    Signals signals;  // outlives the stores, whose listener calls it
    auto writer = open(url);
    auto listener = open(url);
    listener->watch(signals.hooks());
    ASSERT_TRUE(signals.waitFor([](int changes, int, int) { return changes >= 1; })) << "no catch-up at the start";

    const int before = signals.changes();
    ASSERT_TRUE(writer->apply(std::vector<Change>{put("a.txt", 10, "a")}).ok());
    EXPECT_TRUE(signals.waitFor([&](int changes, int, int) { return changes > before; })) << "the commit went unheard";

    execute(url,
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
            "WHERE datname = current_database() AND query LIKE 'LISTEN%'");
    EXPECT_TRUE(signals.waitFor([](int, int losses, int backs) { return losses == 1 && backs == 1; }));
    const int afterReconnection = signals.changes();
    ASSERT_TRUE(writer->apply(std::vector<Change>{put("b.txt", 10, "b")}).ok());
    EXPECT_TRUE(signals.waitFor([&](int changes, int, int) { return changes > afterReconnection; }));
}

// The database restarts under a store in use: the calls made while it is away fail as
// connection errors, and the store works again once it is back, with no reopening.
TEST_F(PostgresStoreTest, ADatabaseRestartIsRiddenOut) {
    postgres::PrivateServer server;
    const std::string database = postgres::withDatabase(server.url(), "postgres");
    migrate(database);
    Signals signals;  // outlives the store, whose listener calls it
    auto store = open(database);
    store->watch(signals.hooks());
    ASSERT_TRUE(store->apply(std::vector<Change>{put("before.txt", 10, "before")}).ok());

    server.stop();
    const auto whileDown = store->entries("s");
    ASSERT_FALSE(whileDown.ok());
    EXPECT_TRUE(Postgres::isConnectionError(whileDown.error())) << whileDown.error().message();
    EXPECT_TRUE(signals.waitFor([](int, int losses, int) { return losses == 1; }));

    server.start();
    EXPECT_TRUE(signals.waitFor([](int, int, int backs) { return backs == 1; }));
    ASSERT_TRUE(store->apply(std::vector<Change>{put("after.txt", 10, "after")}).ok());
    EXPECT_EQ(store->entries("s")->size(), 2u);
}

TEST(PostgresTest, RedactedUrlsKeepNoPassword) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"postgresql://zarnith:secret@db.example:5432/sync", "postgresql://zarnith:***@db.example:5432/sync"},
        {"postgresql://zarnith@db.example/sync?password=secret&sslmode=require",
         "postgresql://zarnith@db.example/sync?password=***&sslmode=require"},
        {"postgresql:///sync?host=/run/postgresql", "postgresql:///sync?host=/run/postgresql"},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(Postgres::redactedUrl(url), expected);
}

}  // namespace
}  // namespace zarnith::server
