// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ostream>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include "protocol/MessageReader.h"
#include "protocol/Messages.h"
#include "protocol/Sha256.h"
#include "tests/server/FaultyContentDisk.h"
#include "tests/server/OutcomeName.h"
#include "tests/server/StoreChanges.h"
#include "server/Postgres.h"
#include "server/PostgresStore.h"
#include "server/SqliteStore.h"
#include "server/StoredPut.h"
#include "server/Tokens.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPostgres.h"

namespace zarnith::server {

// Gives gtest a readable form for an Entry in failure messages, found by argument-dependent lookup
// in Entry's namespace. A file at "p" of 3 bytes from "laptop" with sequence 1 prints as "file p
// at 10 <first 8 hash characters> (3 bytes from laptop, #1)". Only the first 8 hash characters are
// shown, to keep lines short.
void PrintTo(const Entry& entry, std::ostream* out) {
    *out << (entry.kind == Entry::Kind::file ? "file " : "deletion ") << entry.path << " at " << entry.timeNs << " "
         << entry.hash.substr(0, 8) << " (" << entry.size << " bytes from " << entry.device << ", #" << entry.sequence
         << ")";
}

namespace {

namespace fs = std::filesystem;

using testing::deletion;
using testing::FaultyContentDisk;
using testing::name;
using testing::nowNs;
using testing::put;
using testing::recorded;

// --- One suite for every back-end ---

struct Backend {
    // Also becomes the suffix of each test's name through backendName, so it must hold only
    // characters gtest allows in a parameter name.
    std::string name;
    // Opens the store kept in `folder` (made when missing); the same folder opens the same store.
    std::function<std::unique_ptr<Store>(const fs::path& folder)> open;
};

// Prints only the back-end's name, so a failing parameterized test names its back-end rather than
// dumping the std::function.
void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

// Turns a failed open into an exception. The fixture's member initializer calls this, and gtest
// reports an exception thrown while building the fixture as a failure of that test.
std::unique_ptr<Store> openSqlite(const fs::path& folder) {
    auto opened = SqliteStore::open(folder);
    if (!opened)
        throw std::runtime_error("cannot open the store: " + opened.error().message());
    return std::move(opened).value();
}

// A migrated database on the test server for each folder: the same folder opens the same one.
std::string databaseFor(const fs::path& folder) {
    // The mutex guards the map against concurrent opens from several threads.
    static std::mutex mutex;
    // The map outlives each test. The fixture opens its folder before any fork, so a child's copy
    // of this map already holds that folder's URL.
    static std::map<fs::path, std::string> databases;
    std::lock_guard lock(mutex);
    // operator[] inserts an empty string on the first lookup of a folder, and empty is how "no
    // database yet" is told apart.
    std::string& url = databases[folder];
    if (url.empty()) {
        // current_test_info is null outside a running test; "store" then serves as the name to
        // build the database from.
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        url = zarnith::testing::postgres::freshDatabase(test ? test->name() : "store");
        std::string detail;
        // Migration runs once per fresh database, before any open, so PostgresStore::open always
        // finds the schema in place.
        const auto migrated = PostgresStore::migrate(url, detail);
        if (!migrated)
            throw std::runtime_error("cannot migrate " + url + ": " + migrated.error().message() + " " + detail);
    }
    return url;
}

std::unique_ptr<Store> openPostgres(const fs::path& folder) {
    std::string detail;
    // detail collects the extra text of a failure, which is added to the exception message.
    auto opened = PostgresStore::open(databaseFor(folder), detail);
    if (!opened)
        throw std::runtime_error("cannot open the store: " + opened.error().message() + " " + detail);
    return std::move(opened).value();
}

// The same change with its content staged, written in two pieces as a message's arrive.
Change staged(Store& store, Change change) {
    auto file = store.stage();
    if (!file)
        throw std::runtime_error("cannot stage: " + file.error().message());
    const std::string_view bytes = *change.bytes;
    // append returns an error code that converts to true on failure. The || stops at the first
    // failed piece.
    if ((*file)->append(bytes.substr(0, bytes.size() / 2)) || (*file)->append(bytes.substr(bytes.size() / 2)))
        throw std::runtime_error("cannot write the staged file");
    (*file)->seal(change.entry.hash);
    change.bytes = nullptr;
    change.staged = std::move(*file);
    return change;
}

// Bytes that show a piece out of place.
std::string numbered(std::size_t size) {
    // Seeding by the size makes each size's bytes repeatable and different from other sizes. A
    // piece read twice, skipped or out of order therefore shows as a mismatch, not as equal bytes.
    std::string bytes(size, '\0');
    std::mt19937 random(static_cast<unsigned>(size));
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// Each test gets a fresh temporary folder and a store of the back-end under test opened on it. For
// Postgres, the folder keys its own migrated database.
class StoreTest : public ::testing::TestWithParam<Backend> {
protected:
    // Fails the whole test by exception when the batch as a whole is refused, so callers deal only
    // in per-change results.
    std::vector<ChangeResult> apply(const std::vector<Change>& changes) {
        auto results = store->apply(changes);
        if (!results)
            throw std::runtime_error("apply failed: " + results.error().message());
        return std::move(results).value();
    }
    // A batch of one; .at(0) throws if the store returned no result for it.
    ChangeResult apply(const Change& change) { return apply(std::vector<Change>{change}).at(0); }

    // On error it records a failure and returns -1, which no real sequence equals, so later
    // comparisons also fail.
    std::int64_t lastSequence() {
        const auto sequence = store->lastSequence();
        EXPECT_TRUE(sequence.ok()) << sequence.error().message();
        return sequence.ok() ? *sequence : -1;
    }

    // Resetting first closes the old store before the new one opens the same folder, so the two
    // never hold it at once.
    void reopen() {
        store.reset();
        store = GetParam().open(folder);
    }

    // Every record's content is there and hashes to its name.
    void expectEveryContent(const std::vector<std::string>& spaces, const std::vector<std::string>& paths) {
        for (const std::string& space : spaces) {
            const auto entries = store->entries(space);
            ASSERT_TRUE(entries.ok()) << entries.error().message();
            std::vector<std::string> hashes;
            for (const Entry& entry : *entries) {
                if (entry.kind == Entry::Kind::file)
                    hashes.push_back(entry.hash);
            }
            for (const std::string& path : paths) {
                const auto versions = store->versions(space, path);
                ASSERT_TRUE(versions.ok()) << versions.error().message();
                for (const Version& version : *versions)
                    hashes.push_back(version.hash);
            }
            for (const std::string& hash : hashes) {
                const auto bytes = store->content(hash);
                ASSERT_TRUE(bytes.ok()) << hash << ": " << bytes.error().message();
                EXPECT_EQ(Sha256::of(**bytes), hash);
            }
        }
    }

    zarnith::testing::TempDir temp;
    const fs::path folder = temp / "data";
    // Members initialize in declaration order: temp, then folder, then store. That order is why
    // store can use folder here.
    std::unique_ptr<Store> store = GetParam().open(folder);
};

TEST_P(StoreTest, ApplyRecordsWhatTheRulesAccept) {
    struct Case {
        const char* what;
        std::optional<Change> before;  // what the space holds first
        Change change;
        Outcome expected;
    };
    // Each case at a path of its own, so that one store holds the whole table.
    const std::vector<Case> cases = {
        {"a file where nothing was", std::nullopt, put("new", 10, "A"), Outcome::accepted},
        {"a deletion where nothing was", std::nullopt, deletion("gone", 10), Outcome::accepted},
        {"newer time", put("newer", 10, "A"), put("newer", 20, "B"), Outcome::accepted},
        {"older time", put("older", 10, "A"), put("older", 5, "B"), Outcome::stale},
        {"same time, same content", put("same", 10, "A"), put("same", 10, "A"), Outcome::unchanged},
        {"same time, other content", put("clash", 10, "A"), put("clash", 10, "B"), Outcome::conflict},
        {"an older edit made offline", put("offline", 10, "A"), put("offline", 5, "B", true), Outcome::conflict},
        {"newer deletion of a file", put("deleted", 10, "A"), deletion("deleted", 20), Outcome::accepted},
        {"older deletion of a file", put("kept", 10, "A"), deletion("kept", 5), Outcome::stale},
        {"a file after its deletion", deletion("back", 10), put("back", 20, "B"), Outcome::accepted},
        {"a file older than its deletion", deletion("late", 10), put("late", 5, "B"), Outcome::stale},
        {"a deletion again", deletion("twice", 10), deletion("twice", 5), Outcome::unchanged},
    };
    // Every case runs on the one store, so sequences keep rising across cases. sequenceBefore is
    // read after each case's setup.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Entry> held;
        if (c.before) {
            // The path is fresh, so the setup change must be accepted; otherwise the case would
            // test the wrong starting state.
            const ChangeResult first = apply(*c.before);
            ASSERT_EQ(first.outcome, Outcome::accepted);
            held = first.current;
        }
        const std::int64_t sequenceBefore = lastSequence();
        const ChangeResult result = apply(c.change);
        EXPECT_STREQ(name(result.outcome), name(c.expected));
        if (c.expected == Outcome::accepted) {
            // An accepted change takes exactly the next sequence. In the first case the store is
            // empty at sequence 0, and "new" is recorded with sequence 1.
            EXPECT_EQ(result.current, recorded(c.change, sequenceBefore + 1));
            EXPECT_EQ(lastSequence(), sequenceBefore + 1);
        } else {
            EXPECT_EQ(result.current, held);  // the space's entry is what the device is sent back
            EXPECT_EQ(lastSequence(), sequenceBefore);
        }
        // put and deletion record into space "s" by default, as every test here reads it back from
        // "s".
        const auto stored = store->entry("s", c.change.entry.path);
        ASSERT_TRUE(stored.ok());
        EXPECT_EQ(*stored, result.current);
    }
}

// Trace for one path: A@10 is accepted (#1), B@5 is stale, C@20 is accepted (#2), C@20 again is
// unchanged, and the deletion@30 is accepted (#3). The stale B still answers with the #1 entry.
// The two replacements turn C and A into versions, newest first, and B never becomes one.
TEST_P(StoreTest, LaterChangesOfABatchSeeEarlierOnes) {
    const std::vector<Change> batch = {put("p", 10, "A"), put("p", 5, "B"), put("p", 20, "C"), put("p", 20, "C"),
                                       deletion("p", 30)};
    const std::vector<ChangeResult> results = apply(batch);
    std::vector<std::string> outcomes;
    for (const ChangeResult& result : results)
        outcomes.push_back(name(result.outcome));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"accepted", "stale", "accepted", "unchanged", "accepted"}));
    EXPECT_EQ(results[0].current, recorded(batch[0], 1));
    EXPECT_EQ(results[1].current, recorded(batch[0], 1));
    EXPECT_EQ(results[4].current, recorded(batch[4], 3));
    const auto versions = store->versions("s", "p");
    ASSERT_TRUE(versions.ok());
    ASSERT_EQ(versions->size(), 2u);
    EXPECT_EQ((*versions)[0].hash, Sha256::of("C"));
    EXPECT_EQ((*versions)[1].hash, Sha256::of("A"));
}

TEST_P(StoreTest, ReplacedAndDeletedFilesBecomeVersions) {
    // Wall-clock times bracket replacedNs, which is when a record was replaced, unlike mtimeNs,
    // which is the file's time.
    const std::int64_t start = nowNs();
    apply(put("p", 10, "first"));
    apply(put("p", 20, "second"));
    const std::int64_t beforeDeletion = nowNs();
    apply(deletion("p", 30));
    const std::int64_t end = nowNs();
    apply(deletion("p", 40));      // a deletion replacing a deletion keeps nothing
    apply(put("p", 50, "third"));  // nor does a file replacing a deletion

    const auto versions = store->versions("s", "p");
    ASSERT_TRUE(versions.ok()) << versions.error().message();
    // Only the two replaced files count: "second" replaced by the deletion, and "first" replaced
    // by "second".
    ASSERT_EQ(versions->size(), 2u);
    const Version& newest = (*versions)[0];
    EXPECT_EQ(newest.path, "p");
    EXPECT_EQ(newest.mtimeNs, 20);
    EXPECT_EQ(newest.hash, Sha256::of("second"));
    // "second" is 6 bytes; the device "laptop" is put's default.
    EXPECT_EQ(newest.size, 6u);
    EXPECT_EQ(newest.device, "laptop");
    EXPECT_GE(newest.replacedNs, beforeDeletion);
    EXPECT_LE(newest.replacedNs, end);
    const Version& oldest = (*versions)[1];
    EXPECT_EQ(oldest.mtimeNs, 10);
    EXPECT_EQ(oldest.hash, Sha256::of("first"));
    EXPECT_GE(oldest.replacedNs, start);
    EXPECT_LE(oldest.replacedNs, newest.replacedNs);

    // "third" is current, and the other two are reachable only through versions; all three must
    // still be readable.
    for (const char* bytes : {"first", "second", "third"}) {
        const auto content = store->content(Sha256::of(bytes));
        ASSERT_TRUE(content.ok()) << bytes;
        EXPECT_EQ(**content, bytes);
    }
    // Versions belong to one space; the same path in space "t" has none.
    const auto otherSpace = store->versions("t", "p");
    ASSERT_TRUE(otherSpace.ok());
    EXPECT_TRUE(otherSpace->empty());
}

// heldTime tells whether a file time at a space and path matches the current file or a kept
// version.
TEST_P(StoreTest, HeldTimesAreFileTimesOfThatSpaceAndPath) {
    apply(put("p", 10, "A"));
    apply(put("p", 20, "B"));
    apply(deletion("p", 30));
    apply(put("q", 40, "C"));
    struct Case {
        std::string space, path;
        std::int64_t time;
        bool held;
    };
    const std::vector<Case> cases = {
        {"s", "p", 10, true},                         // a version
        {"s", "p", 20, true},                         // the version the deletion made
        {"s", "p", 30, false},                        // a deletion's time is no file's
        {"s", "p", 15, false}, {"s", "q", 40, true},  // current
        {"s", "q", 10, false},                        // another path's time
        {"t", "p", 10, false},                        // another space
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.space + "/" + c.path + " at " + std::to_string(c.time));
        // A wrong space, a wrong path, a deletion's time or a time with no record all answer
        // false, not an error.
        const auto held = store->heldTime(c.space, c.path, c.time);
        ASSERT_TRUE(held.ok()) << held.error().message();
        EXPECT_EQ(*held, c.held);
    }
}

TEST_P(StoreTest, ChangesSinceComeInTheOrderTheyWereRecorded) {
    // A new store starts at 0. Batch 1 numbers a as 1 and b as 2, the stale put takes none, and
    // batch 3 numbers c as 3 and a as 4.
    EXPECT_EQ(lastSequence(), 0);
    apply({put("a", 10, "A", false, "one"), put("b", 10, "B", false, "two")});
    apply(put("a", 5, "old", false, "one"));  // stale: takes no number
    apply({deletion("c", 10, "one"), put("a", 20, "A2", false, "one")});
    EXPECT_EQ(lastSequence(), 4);

    // Each current entry comes once, in sequence order. a's first state (#1) has been superseded
    // by #4.
    const auto all = store->changesSince(0);
    ASSERT_TRUE(all.ok()) << all.error().message();
    std::vector<std::string> seen;
    for (const auto& [space, entry] : *all)
        seen.push_back(space + "/" + entry.path + "@" + std::to_string(entry.sequence));
    // "a" was recorded twice; only its latest state is there to learn.
    EXPECT_EQ(seen, (std::vector<std::string>{"two/b@2", "one/c@3", "one/a@4"}));

    // The bound is exclusive: since 3 yields only #4, and since 4 yields nothing.
    const auto later = store->changesSince(3);
    ASSERT_TRUE(later.ok());
    ASSERT_EQ(later->size(), 1u);
    EXPECT_EQ(later->front().second.hash, Sha256::of("A2"));
    const auto none = store->changesSince(4);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    // entries lists current records per space, deletions included: space "one" holds a and the
    // deletion of c.
    const auto one = store->entries("one");
    ASSERT_TRUE(one.ok());
    ASSERT_EQ(one->size(), 2u);
    const auto two = store->entries("two");
    ASSERT_TRUE(two.ok());
    ASSERT_EQ(two->size(), 1u);
}

TEST_P(StoreTest, TokensByNameAndDigest) {
    // Only digests go to the store; each is made from a freshly generated token.
    const std::string laptop = Tokens::digest(Tokens::generate());
    const std::string phone = Tokens::digest(Tokens::generate());
    // addToken returns an error code, empty on success, hence EXPECT_FALSE.
    EXPECT_FALSE(store->addToken("laptop", "home", laptop));
    EXPECT_FALSE(store->addToken("phone", "work", phone));
    // A taken name is refused even with another digest and space.
    EXPECT_EQ(store->addToken("laptop", "other", Tokens::digest(Tokens::generate())),
              std::make_error_code(std::errc::file_exists));
    // The digest must have the hash form, as content names must.
    EXPECT_EQ(store->addToken("tablet", "home", "not a digest"), StoreError::badHash);

    const auto listed = store->listTokens();
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].name, "laptop");
    EXPECT_EQ((*listed)[0].space, "home");
    EXPECT_EQ((*listed)[1].name, "phone");

    const auto found = store->findToken(phone);
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->name, "phone");
    EXPECT_EQ((*found)->space, "work");
    // An unknown digest, an empty string and a 63-character prefix are each a successful lookup
    // that finds nothing.
    for (const std::string& unknown : {Tokens::digest("guess"), std::string(), phone.substr(0, 63)}) {
        const auto missing = store->findToken(unknown);
        ASSERT_TRUE(missing.ok());
        EXPECT_FALSE(missing->has_value()) << unknown;
    }

    // revokeToken reports whether a token was removed: true the first time, false once it is gone.
    EXPECT_EQ(store->revokeToken("phone").value(), true);
    EXPECT_EQ(store->revokeToken("phone").value(), false);
    EXPECT_FALSE(store->findToken(phone).value().has_value());
    EXPECT_FALSE(store->addToken("phone", "work", phone));  // the name is free again
}

TEST_P(StoreTest, OneContentForEveryRecordThatNamesIt) {
    // Three records in two spaces share one content, which is stored and read back by its hash.
    apply({put("a", 10, "shared"), put("b", 10, "shared"), put("c", 10, "shared", false, "t")});
    const auto bytes = store->content(Sha256::of("shared"));
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    EXPECT_EQ(**bytes, "shared");
    // A well-formed hash that no record names reports contentMissing, not badHash.
    EXPECT_EQ(store->content(Sha256::of("never stored")).error(), StoreError::contentMissing);
}

TEST_P(StoreTest, CollectDropsOldVersionsAndTheContentsOnlyTheyNamed) {
    // After these puts, p holds versions v1 (replaced by v2) and v2 (replaced by current), and q
    // holds version v1-elsewhere, with v1 current at q.
    apply(put("p", 10, "v1"));
    apply(put("p", 20, "v2"));
    apply(put("q", 10, "v1-elsewhere"));
    apply(put("q", 20, "v1"));       // v1 stays current at q once p's version of it goes
    apply(put("p", 30, "current"));  // v2 becomes a version, replaced later than the cutoff
    const auto before = store->versions("s", "p");
    ASSERT_TRUE(before.ok());
    ASSERT_EQ(before->size(), 2u);
    // One nanosecond past the older version's replacement: only versions replaced before the
    // cutoff go, so p's v1 version is collected and v2 stays.
    const std::int64_t cutoff = (*before)[1].replacedNs + 1;
    ASSERT_GE((*before)[0].replacedNs, cutoff);

    EXPECT_FALSE(store->collect(cutoff));
    const auto after = store->versions("s", "p");
    ASSERT_TRUE(after.ok());
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(after->front().hash, Sha256::of("v2"));
    for (const char* kept : {"v1", "v2", "current"})
        EXPECT_TRUE(store->content(Sha256::of(kept)).ok()) << kept;
    EXPECT_TRUE(store->content(Sha256::of("v1-elsewhere")).ok());  // still q's version

    // A cutoff past now drops every version. v2 and v1-elsewhere lose their last record and their
    // contents go with them.
    EXPECT_FALSE(store->collect(nowNs() + 1));
    EXPECT_TRUE(store->versions("s", "p")->empty());
    EXPECT_TRUE(store->versions("s", "q")->empty());
    EXPECT_EQ(store->content(Sha256::of("v2")).error(), StoreError::contentMissing);
    EXPECT_EQ(store->content(Sha256::of("v1-elsewhere")).error(), StoreError::contentMissing);
    for (const char* kept : {"v1", "current"})
        EXPECT_TRUE(store->content(Sha256::of(kept)).ok()) << kept;

    // A content collected and sent again is stored again.
    apply(put("r", 10, "v2"));
    // Collection leaves no mark that would block the same content from being stored again.
    EXPECT_EQ(**store->content(Sha256::of("v2")), "v2");
}

TEST_P(StoreTest, RefusesContentNamesThatAreNotHashes) {
    // A content name must be 64 lowercase hex characters. Each bad entry breaks this once: empty,
    // 63 or 65 characters, uppercase, a relative path, a slash, a non-hex 'g', a NUL byte, or
    // "tmp/" plus 60 characters, which is 64 long but holds a slash.
    const std::string hash = Sha256::of("x");
    std::string upper = hash;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    const std::vector<std::string> bad = {
        "",
        hash.substr(0, 63),
        hash + "0",
        upper,
        "../../store.db",
        std::string(62, 'a') + "/a",
        std::string(63, 'a') + "g",
        std::string(63, 'a') + '\0',
        "tmp/" + hash.substr(4),
    };
    for (const std::string& name : bad) {
        SCOPED_TRACE(name);
        // The same check guards reading by name and recording a change, and apply refuses the
        // whole batch.
        EXPECT_EQ(store->content(name).error(), StoreError::badHash);
        Change change = put("p", 10, "x");
        change.entry.hash = name;
        EXPECT_EQ(store->apply(std::vector<Change>{change}).error(), StoreError::badHash);
    }
}

// A restore or a re-timed winner names a content the store keeps, by its hash alone: current or
// only in a version, or brought by an earlier change of the batch.
TEST_P(StoreTest, AChangeWithoutASourceRecordsAContentTheStoreHolds) {
    // "kept" is replaced by "newer", so afterwards "kept" exists only in a version.
    ASSERT_TRUE(store->apply(std::vector<Change>{put("a", 10, "kept"), put("a", 20, "newer")}).ok());
    // Dropping bytes leaves the change with no source, so the store must already hold its hash.
    const auto held = [](Change change) {
        change.bytes = nullptr;
        return change;
    };
    // b names a content held only in a version, c names current content, and e names "fresh",
    // which d brings earlier in the same batch; d must come before e.
    const std::vector<Change> batch = {held(put("b", 30, "kept")), held(put("c", 30, "newer")), put("d", 30, "fresh"),
                                       held(put("e", 30, "fresh"))};
    const auto results = store->apply(batch);
    ASSERT_TRUE(results.ok()) << results.error().message();
    for (std::size_t i = 0; i < batch.size(); ++i)
        EXPECT_EQ((*results)[i].outcome, Outcome::accepted) << batch[i].entry.path;
    for (const char* bytes : {"kept", "newer", "fresh"}) {
        const auto content = store->content(Sha256::of(bytes));
        ASSERT_TRUE(content.ok()) << bytes << ": " << content.error().message();
        EXPECT_EQ(**content, bytes);
    }
}

// A change whose record its content would not back is a bug upstream; the whole batch is
// refused, so nothing of it is recorded.
TEST_P(StoreTest, RefusesChangesThatDoNotMatchTheirContent) {
    // Each case spoils one change put after a good one in the same batch, so a refused batch shows
    // as "good" not recorded.
    struct Case {
        const char* what;
        std::function<void(Change&)> spoil;
        StoreError expected;
    };
    const std::vector<Case> cases = {
        {"other bytes", [](Change& c) { c.bytes = std::make_shared<const std::string>("y"); },
         StoreError::contentMismatch},
        {"another hash", [](Change& c) { c.entry.hash = Sha256::of("y"); }, StoreError::contentMismatch},
        {"another size", [](Change& c) { c.entry.size = 2; }, StoreError::contentMismatch},
        {"no source, and a content the store does not hold", [](Change& c) { c.bytes = nullptr; },
         StoreError::contentMissing},
        {"staged, sealed with another hash",
         [&](Change& c) {
             // The lambda captures the store by reference so it can stage through the fixture's
             // store.
             c = staged(*store, c);
             // The cast drops the const of the shared pointer, so the test can reseal a content
             // that staged() already sealed with the right hash.
             std::const_pointer_cast<StagedContent>(c.staged)->seal(Sha256::of("y"));
         },
         StoreError::contentMismatch},
        {"staged, unsealed",
         [&](Change& c) {
             c = staged(*store, c);
             // Resealing with an empty name leaves the staged content with no valid hash to match.
             std::const_pointer_cast<StagedContent>(c.staged)->seal("");
         },
         StoreError::contentMismatch},
        {"staged, longer",
         [&](Change& c) {
             // "xx" is staged as 2 bytes, but the entry claims 1.
             c = staged(*store, put("bad", 20, "xx"));
             c.entry.size = 1;
         },
         StoreError::contentMismatch},
        {"staged and bytes", [&](Change& c) { c.staged = staged(*store, c).staged; }, StoreError::badChange},
        {"no path", [](Change& c) { c.entry.path.clear(); }, StoreError::badChange},
        {"a deletion with content", [](Change& c) { c.entry.kind = Entry::Kind::deletion; }, StoreError::badChange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Change spoilt = put("bad", 20, "x");
        c.spoil(spoilt);
        const std::vector<Change> batch = {put("good", 10, "fine"), spoilt};
        EXPECT_EQ(store->apply(batch).error(), c.expected);
    }
    // Across all refused batches nothing took a sequence, no record was written and no content was
    // kept, not even the good change's "fine".
    EXPECT_EQ(lastSequence(), 0);
    EXPECT_FALSE(store->entry("s", "good").value().has_value());
    EXPECT_EQ(store->content(Sha256::of("x")).error(), StoreError::contentMissing);
    EXPECT_EQ(store->content(Sha256::of("fine")).error(), StoreError::contentMissing);
}

// Sizes about the pieces either back-end reads and base64's groups of 3 bytes.
TEST_P(StoreTest, ContentsStagedOrHeldComeBackWholeAPieceAtATime) {
    constexpr std::size_t mib = 1024 * 1024;
    // 3*128*1024 = 393216, so the sizes just below and above it fall on either side of a
    // 3-byte-aligned piece. Sizes 0 to 4 cover every remainder mod 3, and the MiB sizes straddle
    // the 1 MiB limit of a read piece.
    const std::vector<std::size_t> sizes = {
        0, 1, 2, 3, 4, 3 * 128 * 1024 - 1, 3 * 128 * 1024 + 1, mib - 1, mib, mib + 1, 3 * mib + 2};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        const std::string bytes = numbered(sizes[i]);
        // Odd indexes send bytes with the change; even ones, starting with the empty content, send
        // it staged.
        const Change change =
            i % 2 ? put("f" + std::to_string(i), 10, bytes) : staged(*store, put("f" + std::to_string(i), 10, bytes));
        ASSERT_EQ(apply(change).outcome, Outcome::accepted);

        auto reader = store->openContent(change.entry.hash);
        ASSERT_TRUE(reader.ok()) << reader.error().message();
        EXPECT_EQ((*reader)->size(), bytes.size());
        std::string read, piece;
        // next fills piece and returns an error code; an empty piece marks the end.
        do {
            ASSERT_FALSE((*reader)->next(piece));
            EXPECT_LE(piece.size(), mib);
            read += piece;
        } while (!piece.empty());
        EXPECT_TRUE(read == bytes);

        // The put a device is sent, frame by frame, reads as the file.
        const auto source = storedPut(*store, change.entry, "desk");
        std::string text;
        for (bool more = true; more;) {
            const Result<bool> step = source->next(piece);
            ASSERT_TRUE(step.ok()) << step.error().message();
            more = *step;
            EXPECT_LE(piece.size(), 2 * mib);
            text += piece;
        }
        // The streamed length must equal the length Messages::putSize computes up front from the
        // path, the time 10, the hash and the size.
        EXPECT_EQ(text.size(), Messages::putSize(change.entry.path, 10, change.entry.hash, bytes.size()));
        const auto message = MessageReader::read(text);
        ASSERT_TRUE(message.ok()) << message.error().message();
        ASSERT_TRUE(message->data.has_value());
        EXPECT_TRUE(message->data->bytes == bytes);
        EXPECT_EQ(message->data->hash, change.entry.hash);
        EXPECT_EQ(Messages::stringMember(message->json.as_object(), "hash"), change.entry.hash);
    }
}

// A content collected while it is read, or never there, is never read short: whole, or an error.
TEST_P(StoreTest, AContentGoneWhileReadIsNeverReadShort) {
    // Over 3 MiB means several reads of at most 1 MiB each, so the content can vanish between the
    // first piece and the rest.
    const std::string bytes = numbered(3 * 1024 * 1024 + 5);
    const Change change = staged(*store, put("big", 10, bytes));
    ASSERT_EQ(apply(change).outcome, Outcome::accepted);
    auto reader = store->openContent(change.entry.hash);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    std::string read, piece;
    ASSERT_FALSE((*reader)->next(piece));
    read += piece;
    // A put under way as well: its head and first piece have gone out.
    const auto source = storedPut(*store, change.entry, "desk");
    std::string text;
    ASSERT_TRUE(source->next(piece).value());
    text += piece;

    // The deletion turns the file into a version. Collecting with a cutoff one second
    // (1'000'000'000 ns) ahead then drops that version and its content.
    ASSERT_EQ(apply(deletion("big", 20)).outcome, Outcome::accepted);
    ASSERT_FALSE(store->collect(nowNs() + 1'000'000'000));
    ASSERT_EQ(store->content(change.entry.hash).error(), StoreError::contentMissing);
    std::error_code failed;
    do {
        failed = (*reader)->next(piece);
        read += piece;
    } while (!failed && !piece.empty());
    // Either outcome is allowed: an error naming the missing content, or the whole bytes; a short
    // read that reports success is not.
    if (failed)
        EXPECT_EQ(failed, StoreError::contentMissing) << failed.message();
    else
        EXPECT_TRUE(read == bytes);
    // The put ends unfinished, or whole and right: never as a shorter message that parses.
    Result<bool> step = true;
    // step starts as true so the loop asks for at least one more frame.
    while (step.ok() && *step) {
        step = source->next(piece);
        text += piece;
    }
    if (step.ok()) {
        const auto message = MessageReader::read(text);
        ASSERT_TRUE(message.ok() && message->data.has_value());
        EXPECT_TRUE(message->data->bytes == bytes);
    } else {
        EXPECT_EQ(step.error(), StoreError::contentMissing);
        EXPECT_FALSE(MessageReader::read(text).ok());
    }

    // Once collected, both a new reader and a new put fail at once.
    EXPECT_EQ(store->openContent(change.entry.hash).error(), StoreError::contentMissing);
    std::string first;
    EXPECT_EQ(storedPut(*store, change.entry, "desk")->next(first).error(), StoreError::contentMissing);
}

TEST_P(StoreTest, AReopenedStoreKeepsEverything) {
    // The state written here covers tokens, current entries, versions and the sequence.
    const std::string digest = Tokens::digest(Tokens::generate());
    ASSERT_FALSE(store->addToken("laptop", "s", digest));
    apply({put("a", 10, "one"), put("b", 10, "two")});
    apply({put("a", 20, "three"), deletion("b", 20)});
    const auto entries = store->entries("s").value();
    const auto versions = store->versions("s", "a").value();
    const std::int64_t sequence = lastSequence();

    reopen();
    EXPECT_EQ(store->entries("s").value(), entries);
    const auto reopenedVersions = store->versions("s", "a").value();
    ASSERT_EQ(reopenedVersions.size(), versions.size());
    EXPECT_EQ(reopenedVersions[0].replacedNs, versions[0].replacedNs);
    EXPECT_EQ(lastSequence(), sequence);
    EXPECT_EQ(store->findToken(digest).value()->name, "laptop");
    expectEveryContent({"s"}, {"a", "b"});
    // Batch 1 numbers a and b 1 and 2, and batch 2 numbers them 3 and 4, so the new put must get
    // 5: numbering resumes, not restarts.
    EXPECT_EQ(apply(put("c", 10, "four")).current->sequence, sequence + 1);
}

TEST_P(StoreTest, SeveralThreadsShareOneStore) {
    // Each thread owns path tN and puts times 1 to 25, so every put is accepted and makes the
    // previous one a version.
    constexpr int threads = 4;
    constexpr int batches = 25;
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int b = 0; b < batches; ++b) {
                const std::string path = "t" + std::to_string(t);
                const std::string bytes = path + "-" + std::to_string(b);
                if (!store->apply(std::vector<Change>{put(path, b + 1, bytes)}).ok() || !store->entries("s").ok() ||
                    !store->content(Sha256::of(bytes)).ok())
                    ++failures;
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(failures, 0);
    // 4 × 25 = 100 accepted puts, one sequence each, with none lost to a race.
    EXPECT_EQ(lastSequence(), threads * batches);
    // One current entry per path, so 4; and each path keeps 24 versions, since the first of its 25
    // puts replaced nothing.
    EXPECT_EQ(store->changesSince(0)->size(), static_cast<std::size_t>(threads));
    EXPECT_EQ(store->versions("s", "t0")->size(), static_cast<std::size_t>(batches - 1));
}

// A command opens the store while the server writes to it. Opening sweeps away contents that no
// record names; it must never take one that a batch in progress has written but not committed.
TEST_P(StoreTest, OpeningBesideAWriterTakesNothingOfItsBatches) {
    // The writer applies 60 batches of 40 puts while the main thread keeps opening the same
    // folder.
    std::atomic<bool> done{false};
    std::atomic<int> failedBatches{0};
    std::thread writer([&] {
        for (int b = 0; b < 60; ++b) {
            std::vector<Change> batch;
            for (int i = 0; i < 40; ++i)
                batch.push_back(put("f" + std::to_string(i), b + 1, std::to_string(b) + "/" + std::to_string(i)));
            if (!store->apply(batch).ok())
                ++failedBatches;
        }
        done = true;
    });
    int opened = 0;
    std::string openFailure;
    // The loop also stops at the first failed open, so the failure is reported instead of
    // repeated.
    while (!done && openFailure.empty()) {
        try {
            // The opened store is a temporary, so each pass opens (sweeping for unnamed contents)
            // and closes at once.
            GetParam().open(folder);
            ++opened;
        } catch (const std::exception& error) {
            openFailure = error.what();
        }
    }
    writer.join();
    EXPECT_EQ(openFailure, "");
    EXPECT_EQ(failedBatches, 0);
    EXPECT_GT(opened, 0);
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i)
        paths.push_back("f" + std::to_string(i));
    // Every content of every record must survive the concurrent sweeps.
    expectEveryContent({"s"}, paths);
}

// A writer killed at any moment, again and again: every record the store then holds has its
// content, and every batch the writer saw committed is there.
TEST_P(StoreTest, AKilledWriterLeavesEveryRecordWithItsContent) {
    store.reset();  // the child opens its own; no connection crosses the fork
    // A fresh seed each run, shown in the trace so that a failing run can be repeated.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    constexpr int paths = 30;
    std::vector<std::string> pathNames;
    for (int p = 0; p < paths; ++p)
        pathNames.push_back("p" + std::to_string(p));

    // Only batches the child reported count. A batch committed just before the kill but not
    // reported is allowed to exist and is not checked.
    int committed = 0;  // batches recorded over all rounds
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The child writes one byte per batch into the pipe: '+' for a recorded batch, '!' for a
        // failure.
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        // Batches are numbered on from the previous rounds, so each marker path "batch/N" names
        // one batch.
        const int firstBatch = committed;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            try {
                // The child opens its own store after the fork, so no connection or file state is
                // shared with the parent.
                auto writer = GetParam().open(folder);
                // A seed of its own per round makes the child's content and path choices
                // repeatable from the printed seed.
                std::mt19937 bytesRandom(seed + static_cast<unsigned>(round));
                for (int b = firstBatch;; ++b) {
                    std::vector<Change> batch;
                    // Times b*100+i+1 with the deletion at b*100+50: for b = 2, puts are at 201 to
                    // 216 and the deletion at 250, and the next batch starts at 301, so later
                    // batches win.
                    for (int i = 0; i < 16; ++i) {
                        std::string bytes(4096, '\0');
                        for (char& c : bytes)
                            c = static_cast<char>(bytesRandom());
                        batch.push_back(put(pathNames[bytesRandom() % paths], b * 100 + i + 1, std::move(bytes)));
                    }
                    batch.push_back(deletion(pathNames[bytesRandom() % paths], b * 100 + 50));
                    // The marker put shows afterwards whether this batch was recorded whole.
                    batch.push_back(put("batch/" + std::to_string(b), 1, "batch " + std::to_string(b)));
                    const auto results = writer->apply(batch);
                    const char report = results.ok() ? '+' : '!';
                    // A failed report or a failed batch ends the child; _exit skips destructors
                    // and gtest's exit handlers in the forked copy.
                    if (::write(pipeFds[1], &report, 1) != 1 || !results.ok())
                        ::_exit(1);
                }
            } catch (...) {
                // Any exception, such as a failed open, is reported as '!' so the parent sees a
                // failure rather than silence.
                const char report = '!';
                (void)!::write(pipeFds[1], &report, 1);
            }
            ::_exit(1);
        }
        ::close(pipeFds[1]);
        // Kill after a few batches, at a moment of no particular meaning.
        const int wanted = 1 + static_cast<int>(random() % 4);
        int seen = 0;
        while (seen < wanted) {
            pollfd readable{pipeFds[0], POLLIN, 0};
            // poll waits at most 60 s, so a stuck child fails the test instead of hanging it.
            ASSERT_EQ(::poll(&readable, 1, 60'000), 1) << "the writer went quiet";
            char report = 0;
            ASSERT_EQ(::read(pipeFds[0], &report, 1), 1) << "the writer stopped";
            ASSERT_EQ(report, '+') << "the writer failed";
            ++seen;
        }
        // A random wait of up to 20 ms places the kill at an arbitrary point of a batch in
        // progress.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        char report = 0;
        // The parent closed its write end, so once the killed child is reaped read returns 0 at
        // the end. Reports still queued count as committed.
        while (::read(pipeFds[0], &report, 1) == 1) {
            ASSERT_EQ(report, '+');
            ++seen;
        }
        ::close(pipeFds[0]);
        committed += seen;

        // Opening afterwards runs the store's recovery; every record must then have its content
        // and every reported batch its marker.
        store = GetParam().open(folder);
        expectEveryContent({"s"}, pathNames);
        for (int b = 0; b < committed; ++b)
            EXPECT_TRUE(store->entry("s", "batch/" + std::to_string(b)).value().has_value()) << "batch " << b;
        store.reset();
    }
}

// Gives each instantiation a suffix such as "sqlite", as in
// Stores/StoreTest.AReopenedStoreKeepsEverything/sqlite.
std::string backendName(const ::testing::TestParamInfo<Backend>& info) { return info.param.name; }

// Every TEST_P above runs once per back-end.
INSTANTIATE_TEST_SUITE_P(Stores, StoreTest,
                         ::testing::Values(Backend{"sqlite", openSqlite}, Backend{"postgres", openPostgres}),
                         backendName);

// --- What only the SQLite back-end lays out: its folder and files ---

std::string readAll(const fs::path& file) { return zarnith::testing::readFile(file); }

// Paths relative to folder, in a sorted set so whole layouts can be compared with one EXPECT_EQ.
std::set<std::string> filesBelow(const fs::path& folder) {
    std::set<std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (item.is_regular_file())
            files.insert(fs::relative(item.path(), folder).string());
    }
    return files;
}

// Tests of SqliteStore alone, opened directly on a fresh folder without the shared fixture's
// store.
class SqliteStoreTest : public ::testing::Test {
protected:
    zarnith::testing::TempDir temp;
    const fs::path folder = temp / "data";
};

TEST_F(SqliteStoreTest, KeepsTokenDigestsNeverTokens) {
    const std::string token = Tokens::generate();
    {
        auto store = SqliteStore::open(folder);
        ASSERT_TRUE(store.ok()) << store.error().message();
        ASSERT_FALSE((*store)->addToken("laptop", "home", Tokens::digest(token)));
        ASSERT_TRUE((*store)->findToken(Tokens::digest(token)).value().has_value());
        // What an open store has on disk, its log included.
        std::string onDisk;
        for (const std::string& file : filesBelow(folder))
            onDisk += readAll(folder / file);
        // Finding the digest shows the files were read in full, so the absent token is a real
        // absence.
        EXPECT_NE(onDisk.find(Tokens::digest(token)), std::string::npos);  // the right bytes were read
        // Checked while the store is open, its write-ahead log included, and again after it has
        // closed.
        EXPECT_EQ(onDisk.find(token), std::string::npos);
    }
    std::string onDisk;
    for (const std::string& file : filesBelow(folder))
        onDisk += readAll(folder / file);
    EXPECT_EQ(onDisk.find(token), std::string::npos);
}

TEST_F(SqliteStoreTest, ContentsAreFilesNamedByTheirHash) {
    auto store = SqliteStore::open(folder);
    ASSERT_TRUE(store.ok()) << store.error().message();
    const std::string hash = Sha256::of("shared");
    // Four records over two spaces and two batches name one content.
    const std::vector<Change> batch = {put("a", 10, "shared"), put("b", 10, "shared"),
                                       put("c", 10, "shared", false, "t")};
    ASSERT_TRUE((*store)->apply(batch).ok());
    ASSERT_TRUE((*store)->apply(std::vector<Change>{put("d", 10, "shared")}).ok());
    std::set<std::string> contents;
    for (const std::string& file : filesBelow(folder / "contents"))
        contents.insert(file);
    // Contents are files at contents/<first two hash characters>/<hash>, written once.
    EXPECT_EQ(contents, (std::set<std::string>{hash.substr(0, 2) + "/" + hash}));
    EXPECT_EQ(readAll(folder / "contents" / hash.substr(0, 2) / hash), "shared");
}

TEST_F(SqliteStoreTest, OpeningSweepsAwayWhatACrashLeft) {
    const std::string named = Sha256::of("named");
    const std::string unnamed = Sha256::of("unnamed");
    {
        auto store = SqliteStore::open(folder);
        ASSERT_TRUE(store.ok()) << store.error().message();
        ASSERT_TRUE((*store)->apply(std::vector<Change>{put("a", 10, "named")}).ok());
    }
    const fs::path contents = folder / "contents";
    // Left as a crash would leave them: a half-written temporary file and a content file no record
    // names.
    zarnith::testing::writeFile(contents / "tmp" / (unnamed + ".a1b2c3"), "half");
    zarnith::testing::writeFile(contents / unnamed.substr(0, 2) / unnamed, "unnamed");
    // A file whose name is not a hash is not the store's, and the sweep leaves it.
    zarnith::testing::writeFile(contents / "ab" / "notes.txt", "not the store's");  // not a name it gives

    auto store = SqliteStore::open(folder);
    ASSERT_TRUE(store.ok()) << store.error().message();
    // The sweep removed both the temporary file and the unnamed content.
    EXPECT_EQ(filesBelow(contents), (std::set<std::string>{named.substr(0, 2) + "/" + named, "ab/notes.txt"}));
    EXPECT_EQ((*store)->content(unnamed).error(), StoreError::contentMissing);
    // A content found unnamed is written afresh when a change brings it.
    ASSERT_TRUE((*store)->apply(std::vector<Change>{put("b", 10, "unnamed")}).ok());
    EXPECT_EQ(**(*store)->content(unnamed), "unnamed");
}

// A staged content has no name until it is recorded: dropped, refused or recorded, it leaves
// nothing behind but the content named by its hash.
TEST_F(SqliteStoreTest, StagedContentsLeaveNoFileBehind) {
    auto store = SqliteStore::open(folder);
    ASSERT_TRUE(store.ok()) << store.error().message();
    const fs::path contents = folder / "contents";
    const std::string hash = Sha256::of("kept");
    {
        // dropped goes out of scope without being applied; refused fails its size check. Neither
        // may leave a file.
        const Change dropped = staged(**store, put("a", 10, "dropped"));
        Change refused = staged(**store, put("b", 10, "refused"));
        refused.entry.size = 1;
        EXPECT_EQ((*store)->apply(std::vector<Change>{refused}).error(), StoreError::contentMismatch);
        EXPECT_EQ(filesBelow(contents), std::set<std::string>{});
    }
    const Change kept = staged(**store, put("c", 10, "kept"));
    ASSERT_TRUE((*store)->apply(std::vector<Change>{kept}).ok());
    // A second staged copy of "kept" adds no second file.
    ASSERT_TRUE((*store)->apply(std::vector<Change>{staged(**store, put("d", 10, "kept"))}).ok());
    EXPECT_EQ(filesBelow(contents), (std::set<std::string>{hash.substr(0, 2) + "/" + hash}));
    EXPECT_EQ(readAll(contents / hash.substr(0, 2) / hash), "kept");
}

// A content file cut short under the server (a disk error, a hand at work) is read as missing.
TEST_F(SqliteStoreTest, AContentFileCutShortIsReadAsMissing) {
    auto store = SqliteStore::open(folder);
    ASSERT_TRUE(store.ok()) << store.error().message();
    const std::string bytes = numbered(1024 * 1024);
    const Change change = put("a", 10, bytes);
    ASSERT_TRUE((*store)->apply(std::vector<Change>{change}).ok());
    auto reader = (*store)->openContent(change.entry.hash);
    ASSERT_TRUE(reader.ok());
    std::string piece;
    ASSERT_FALSE((*reader)->next(piece));
    // Truncating after the first 1 MiB read leaves 1000 bytes: the open reader finds the rest
    // missing.
    ASSERT_EQ(::truncate((folder / "contents" / change.entry.hash.substr(0, 2) / change.entry.hash).c_str(), 1000), 0);
    EXPECT_EQ((*reader)->next(piece), StoreError::contentMissing);
    std::string first;
    // A put built on the cut file reports contentMismatch from its first step, unlike the reader's
    // contentMissing.
    EXPECT_EQ(storedPut(**store, change.entry, "desk")->next(first).error(), StoreError::contentMismatch);
}

TEST_F(SqliteStoreTest, UnusableFoldersAreReported) {
    struct Case {
        const char* what;
        fs::path file;  // a file where the store needs a folder
        fs::path data;
    };
    // Each case puts a regular file where the store needs a folder: the data folder itself, a
    // parent, contents, contents/tmp or a shard; each is reported as not_a_directory.
    const std::vector<Case> cases = {
        {"the data folder", temp / "a", temp / "a"},
        {"a folder above it", temp / "b", temp / "b" / "data"},
        {"the contents folder", temp / "c" / "contents", temp / "c"},
        {"the temporary folder", temp / "d" / "contents" / "tmp", temp / "d"},
        {"a contents shard", temp / "e" / "contents" / "7f", temp / "e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zarnith::testing::writeFile(c.file, "x");
        const auto opened = SqliteStore::open(c.data);
        EXPECT_EQ(opened.error(), std::make_error_code(std::errc::not_a_directory)) << opened.error().message();
    }
}

TEST_F(SqliteStoreTest, AFolderWithoutPermissionIsReported) {
    // Root ignores permission bits, so the test can only run as another user.
    if (::geteuid() == 0)
        GTEST_SKIP() << "the superuser passes every permission check";
    fs::create_directories(folder);
    // Read and search without write: the store cannot create anything inside.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(SqliteStore::open(folder).error(), std::make_error_code(std::errc::permission_denied));
}

// A batch of puts meets a disk that fails once, at each of its calls in turn: at the opening
// sweep, while contents are written, linked, renamed and synced, and in the collection after.
// Whatever failed, the batch is recorded whole or not at all, and the next start finds every
// record backed by its whole content and nothing that no record names.
TEST_F(SqliteStoreTest, EveryDiskFaultOfABatchLeavesTheStoreWhole) {
    const std::vector<std::string> paths = {"a.txt", "b.txt", "c.txt", "d.txt", "z.txt"};
    // Builds the starting state on the real disk: a.txt holds "one", and z.txt's "gone" becomes a
    // version once deleted. Crash leftovers are added for the sweep to remove.
    const auto prepare = [&](const fs::path& data) {
        auto store = openSqlite(data);
        ASSERT_TRUE(store->apply(std::vector<Change>{put("a.txt", 10, "one"), put("z.txt", 10, "gone")}).ok());
        ASSERT_TRUE(store->apply(std::vector<Change>{deletion("z.txt", 20)}).ok());
        // What a crash left: a temporary file, and a content that no record names.
        zarnith::testing::writeFile(data / "contents" / "tmp" / "leftover", "half");
        const std::string unnamed = Sha256::of("unnamed");
        zarnith::testing::writeFile(data / "contents" / unnamed.substr(0, 2) / unnamed, "unnamed");
    };
    // Returns whether the batch was recorded, or nothing when the store did not open.
    const auto run = [&](const fs::path& data, ContentDisk& disk) -> std::optional<bool> {
        auto store = SqliteStore::open(data, disk);
        if (!store)
            return std::nullopt;
        const std::vector<Change> batch = {put("a.txt", 20, "two"), staged(**store, put("b.txt", 20, "three")),
                                           put("c.txt", 20, "one"), put("d.txt", 20, "four")};
        const auto results = (*store)->apply(batch);
        if (results) {
            for (const ChangeResult& result : *results)
                EXPECT_EQ(result.outcome, Outcome::accepted);
        }
        (void)(*store)->collect(nowNs() + 3'600'000'000'000);  // may fail: the next start sweeps
        return results.ok();
    };
    // Reopens on the real disk and checks that records and content files agree both ways, and that
    // a.txt and d.txt show the batch recorded whole or not at all. A failed open counts as not
    // recorded.
    const auto expectWhole = [&](const fs::path& data, std::optional<bool> recorded) {
        auto store = openSqlite(data);  // the next start, on the system's disk
        std::set<std::string> named;
        const auto entries = store->entries("s");
        ASSERT_TRUE(entries.ok()) << entries.error().message();
        for (const Entry& entry : *entries) {
            if (entry.kind == Entry::Kind::deletion)
                continue;
            named.insert(entry.hash);
            const auto content = store->content(entry.hash);
            ASSERT_TRUE(content.ok()) << entry.path << ": " << content.error().message();
            EXPECT_EQ(Sha256::of(**content), entry.hash) << entry.path;
        }
        for (const std::string& path : paths) {
            const auto versions = store->versions("s", path);
            ASSERT_TRUE(versions.ok()) << versions.error().message();
            for (const Version& version : *versions)
                named.insert(version.hash);
        }
        for (const std::string& file : filesBelow(data / "contents")) {
            const std::string hash = fs::path(file).filename().string();
            // A content file must be named by a current record or a version, and its bytes must
            // hash to its name.
            EXPECT_TRUE(named.contains(hash)) << file << " is named by no record";
            EXPECT_EQ(Sha256::of(readAll(data / "contents" / file)), hash) << file;
        }
        const auto a = store->entry("s", "a.txt").value();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->hash, Sha256::of(recorded.value_or(false) ? "two" : "one"));
        EXPECT_EQ(store->entry("s", "d.txt").value().has_value(), recorded.value_or(false));
    };

    // With no fault, this run logs every disk call, which sets how many runs follow and what each
    // failing call was.
    FaultyContentDisk counting;
    {
        const fs::path data = temp / "counted";
        prepare(data);
        // The logged calls must be those of a successful run, so the counting disk must not fail.
        ASSERT_EQ(run(data, counting), true);
        expectWhole(data, true);
    }
    // The 256 shard listings of a sweep stand for one another: the first, the last and the one
    // that finds the unnamed content fail in place of each.
    const std::string unnamedShard = Sha256::of("unnamed").substr(0, 2);
    // Calls that are not shard listings each get a run; among listings only tmp, 00, ff and the
    // unnamed content's shard do, instead of 256 runs of the same kind.
    const auto standsForItself = [&](const std::string& call) {
        return !call.starts_with("list ") || call.ends_with(" tmp") || call.ends_with(" 00") || call.ends_with(" ff") ||
               call.ends_with(" " + unnamedShard);
    };
    std::set<std::string> failedCalls;
    for (std::size_t failing = 1; failing <= counting.calls(); ++failing) {
        if (!standsForItself(counting.log()[failing - 1]))
            continue;
        // Each run starts from a fresh prepared folder and fails only the chosen call.
        FaultyContentDisk disk(failing);
        const fs::path data = temp / ("failing-" + std::to_string(failing));
        prepare(data);
        const std::optional<bool> recorded = run(data, disk);
        SCOPED_TRACE("call " + std::to_string(failing) + " failed: " + disk.failed());
        // The set of calls that actually failed proves below that every kind of disk call was made
        // to fail at least once.
        failedCalls.insert(disk.failed());
        expectWhole(data, recorded);
    }
    std::set<std::string> kinds;
    for (const std::string& call : failedCalls)
        kinds.insert(call.substr(0, call.find(' ')));
    EXPECT_EQ(kinds, (std::set<std::string>{"close", "createTemporary", "link", "list", "remove", "rename", "syncAll",
                                            "write"}));
}

// The records name every synced path and hold the token digests: only their owner may read them,
// whatever the umask, and a store left open to others is closed to them.
TEST_F(SqliteStoreTest, TheDataFolderAndItsDatabaseAreTheOwnersAlone) {
    // Keeps only the permission bits, so 0700 and 0600 compare directly.
    const auto modeOf = [](const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_mode & 07777;
    };
    // A 022 umask would make files 0644 and folders 0755, so the store must set its own modes.
    const mode_t umask = ::umask(022);
    for (const bool loosened : {false, true}) {
        SCOPED_TRACE(loosened ? "a store left open to others" : "a new store");
        // The second pass opens the same folder after loosening it, so the reopen must close it
        // again.
        if (loosened) {
            fs::permissions(folder, fs::perms(0755));
            fs::permissions(folder / "store.db", fs::perms(0644));
        }
        auto store = SqliteStore::open(folder);
        ASSERT_TRUE(store.ok()) << store.error().message();
        ASSERT_TRUE((*store)->apply(std::vector<Change>{put("a", 10, "written")}).ok());
        // Other names and digests than the first pass's, since that pass's token is still stored.
        ASSERT_FALSE((*store)->addToken(loosened ? "desk" : "laptop", "s", Sha256::of(loosened ? "b" : "a")));
        EXPECT_EQ(modeOf(folder), 0700u);
        for (const char* file : {"store.db", "store.db-wal", "store.db-shm"})
            EXPECT_EQ(modeOf(folder / file), 0600u) << file;
    }
    ::umask(umask);
}

TEST_F(SqliteStoreTest, AStoreFromANewerServerIsRefused) {
    // The first open creates store.db, which is then edited directly with SQLite.
    ASSERT_TRUE(SqliteStore::open(folder).ok());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "store.db").c_str(), &db), SQLITE_OK);
    // Sets a schema version above the one this server writes, so open must refuse with newerStore.
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(SqliteStore::open(folder).error(), StoreError::newerStore);
}

// --- Tokens ---

TEST(TokensTest, GeneratedTokensAreFreshHex) {
    const std::string first = Tokens::generate();
    const std::string second = Tokens::generate();
    // Tokens are 64 lowercase hex characters, and two in a row differ.
    for (const std::string& token : {first, second}) {
        EXPECT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    }
    EXPECT_NE(first, second);
}

TEST(TokensTest, DigestIsTheSha256OfTheToken) {
    // The digest is the lowercase hex SHA-256 of the token, here pinned for "abc".
    EXPECT_EQ(Tokens::digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(TokensTest, Equal) {
    const std::string digest = Tokens::digest("t");
    std::string lastDiffers = digest;
    // Flipping the last character to '1' when it is '0', and to '0' otherwise, always changes the
    // digest in one place only.
    lastDiffers.back() = lastDiffers.back() == '0' ? '1' : '0';
    // Equality is of whole strings: a change in the first or last character, a prefix or an
    // extension is false, and two empty strings are equal.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {digest, digest, true},
        {digest, lastDiffers, false},
        {digest, "x" + digest.substr(1), false},
        {digest, digest.substr(0, 63), false},  // a prefix is not the digest
        {digest, digest + "0", false},
        {"", "", true},
        {"", digest, false},
    };
    for (const auto& [a, b, equal] : cases) {
        SCOPED_TRACE(a + " / " + b);
        EXPECT_EQ(Tokens::equal(a, b), equal);
    }
}

}  // namespace
}  // namespace zarnith::server
