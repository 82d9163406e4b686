// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

#include "protocol/PathRules.h"
#include "protocol/Utf8.h"
#include "tests/server/OutcomeName.h"
#include "server/Rules.h"

namespace zarnith::server {
namespace {

using Paths = std::vector<std::string>;

Entry file(std::string path, std::int64_t time, std::string hash) {
    Entry entry;
    entry.path = std::move(path);
    entry.timeNs = time;
    entry.hash = std::move(hash);
    entry.size = 1;
    return entry;
}

Entry deletedFile(std::string path, std::int64_t time) {
    Entry entry;
    entry.kind = Entry::Kind::deletion;
    entry.path = std::move(path);
    entry.timeNs = time;
    return entry;
}

using testing::name;

TEST(RulesTest, DecideTable) {
    struct Case {
        const char* what;
        std::optional<Entry> current;
        Entry incoming;
        bool editedOffline;
        Outcome expected;
    };
    const std::vector<Case> cases = {
        {"a file where nothing was", std::nullopt, file("p", 10, "A"), false, Outcome::accepted},
        {"a deletion where nothing was", std::nullopt, deletedFile("p", 10), false, Outcome::accepted},
        {"newer file over a file", file("p", 10, "A"), file("p", 11, "B"), false, Outcome::accepted},
        {"newer file, same content", file("p", 10, "A"), file("p", 11, "A"), false, Outcome::accepted},
        {"newer file over a deletion", deletedFile("p", 10), file("p", 11, "B"), false, Outcome::accepted},
        {"newer deletion over a file", file("p", 10, "A"), deletedFile("p", 11), false, Outcome::accepted},
        {"newer deletion over a deletion", deletedFile("p", 10), deletedFile("p", 11), false, Outcome::accepted},
        {"older file", file("p", 10, "A"), file("p", 9, "B"), false, Outcome::stale},
        {"older file, same content", file("p", 10, "A"), file("p", 9, "A"), false, Outcome::stale},
        {"same time, same content", file("p", 10, "A"), file("p", 10, "A"), false, Outcome::unchanged},
        {"same time, other content", file("p", 10, "A"), file("p", 10, "B"), false, Outcome::conflict},
        {"same time, other content, offline", file("p", 10, "A"), file("p", 10, "B"), true, Outcome::conflict},
        {"older offline edit", file("p", 10, "A"), file("p", 9, "B"), true, Outcome::conflict},
        {"older offline edit, same content", file("p", 10, "A"), file("p", 9, "A"), true, Outcome::stale},
        {"file at the deletion's time", deletedFile("p", 10), file("p", 10, "B"), false, Outcome::stale},
        {"file older than the deletion", deletedFile("p", 10), file("p", 9, "B"), false, Outcome::stale},
        {"offline edit of a deleted file", deletedFile("p", 10), file("p", 9, "B"), true, Outcome::conflict},
        {"deletion older than the file", file("p", 10, "A"), deletedFile("p", 9), false, Outcome::stale},
        {"deletion at the file's time", file("p", 10, "A"), deletedFile("p", 10), false, Outcome::stale},
        {"older deletion over a deletion", deletedFile("p", 10), deletedFile("p", 9), false, Outcome::unchanged},
        {"deletion at the deletion's time", deletedFile("p", 10), deletedFile("p", 10), false, Outcome::unchanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Change change;
        change.entry = c.incoming;
        change.editedOffline = c.editedOffline;
        EXPECT_STREQ(name(Rules::decide(c.current, change)), name(c.expected));
    }
}

// A space's files and deletions against a device's greeting: what the device is sent and asked
// for. Results are compared as sets, since a manifest has no order.
TEST(RulesTest, ReconcileTable) {
    struct Case {
        const char* what;
        std::vector<Entry> space;
        std::vector<std::pair<std::string, std::int64_t>> manifest;
        std::set<std::pair<std::string, std::int64_t>> held;
        Paths deletes, puts, requests, offlineEdits;
    };
    const std::vector<Case> cases = {
        {"file, device has none", {file("f", 100, "A")}, {}, {}, {}, {"f"}, {}, {}},
        {"file, device older and the time held", {file("f", 100, "A")}, {{"f", 50}}, {{"f", 50}}, {}, {"f"}, {}, {}},
        {"file, device older and the time never held",
         {file("f", 100, "A")},
         {{"f", 50}},
         {{"f", 60}},
         {},
         {},
         {"f"},
         {"f"}},
        {"file, device newer", {file("f", 100, "A")}, {{"f", 150}}, {}, {}, {}, {"f"}, {}},
        {"file, device at the same time", {file("f", 100, "A")}, {{"f", 100}}, {}, {}, {}, {}, {}},
        {"deletion, device older and the time held",
         {deletedFile("d", 100)},
         {{"d", 50}},
         {{"d", 50}},
         {"d"},
         {},
         {},
         {}},
        {"deletion, device at its time and held",
         {deletedFile("d", 100)},
         {{"d", 100}},
         {{"d", 100}},
         {"d"},
         {},
         {},
         {}},
        {"deletion, device older and never held", {deletedFile("d", 100)}, {{"d", 50}}, {}, {}, {}, {"d"}, {"d"}},
        {"deletion, device newer", {deletedFile("d", 100)}, {{"d", 150}}, {}, {}, {}, {"d"}, {}},
        {"deletion the device never had", {deletedFile("d", 100)}, {}, {}, {}, {}, {}, {}},
        {"nothing held, device has a file", {}, {{"n", 10}}, {}, {}, {}, {"n"}, {}},
        {"ignored and unsafe names are never asked for",
         {},
         {{"x.swp", 1}, {".DS_Store", 1}, {"a/~$report.docx", 1}, {"a/b.tmp.123", 1}, {"../escape", 1}, {"", 1}},
         {},
         {},
         {},
         {},
         {}},
        {"ignored names the space holds are never sent",
         {file("a/.DS_Store", 100, "A"), file("desktop.ini", 100, "B"), deletedFile("c.swp", 100)},
         {{"c.swp", 50}},
         {{"c.swp", 50}},
         {},
         {},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Manifest manifest;
        for (const auto& [path, time] : c.manifest)
            manifest.emplace(path, time);
        const auto wasHeld = [&](const std::string& key, std::int64_t time) { return c.held.contains({key, time}); };
        const Rules::Reconciliation result = Rules::reconcile(c.space, manifest, wasHeld);
        const auto paths = [](const std::vector<Entry>& entries) {
            Paths out;
            for (const Entry& e : entries)
                out.push_back(e.path);
            return out;
        };
        const auto sorted = [](Paths p) {
            std::sort(p.begin(), p.end());
            return p;
        };
        EXPECT_EQ(sorted(paths(result.deletes)), c.deletes);
        EXPECT_EQ(sorted(paths(result.puts)), c.puts);
        EXPECT_EQ(sorted(result.requests), c.requests);
        EXPECT_EQ(sorted(result.offlineEdits), c.offlineEdits);
    }
}

// The space keys paths in NFC; a device may spell them decomposed. One path either way, and
// what the device is asked for comes back in its own spelling.
TEST(RulesTest, ReconcileMatchesPathsUnderEitherSpelling) {
    const std::string composed = "caf\xc3\xa9.txt";     // é as U+00E9
    const std::string decomposed = "cafe\xcc\x81.txt";  // e + U+0301
    ASSERT_EQ(Rules::key(decomposed), composed);
    const auto neverHeld = [](const std::string&, std::int64_t) { return false; };

    Manifest same;
    same.emplace(decomposed, 100);
    const auto atSameTime = Rules::reconcile({file(composed, 100, "A")}, same, neverHeld);
    EXPECT_TRUE(atSameTime.puts.empty());
    EXPECT_TRUE(atSameTime.requests.empty());

    Manifest newer;
    newer.emplace(decomposed, 200);
    const auto whenNewer = Rules::reconcile({file(composed, 100, "A")}, newer, neverHeld);
    EXPECT_EQ(whenNewer.requests, Paths{decomposed});
    EXPECT_TRUE(whenNewer.puts.empty());

    // Offline edits are named by the space's key, which is what a later Change carries.
    Manifest older;
    older.emplace(decomposed, 50);
    const auto whenOlder = Rules::reconcile({file(composed, 100, "A")}, older, neverHeld);
    EXPECT_EQ(whenOlder.requests, Paths{decomposed});
    EXPECT_EQ(whenOlder.offlineEdits, Paths{composed});
}

TEST(RulesTest, ConflictPathTable) {
    constexpr std::int64_t time = 1'700'000'000'000'000'000;  // 2023-11-14 22:13:20 UTC
    struct Case {
        const char* what;
        std::string path;
        std::string device;
        std::int64_t timeNs;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"name and extension", "a/b.txt", "Laptop", time, "a/b (conflict Laptop 2023-11-14 221320).txt"},
        {"top level", "b.txt", "Laptop", time, "b (conflict Laptop 2023-11-14 221320).txt"},
        {"nanoseconds drop", "b.txt", "Laptop", time + 999'999'999, "b (conflict Laptop 2023-11-14 221320).txt"},
        {"before 1970", "b.txt", "Laptop", -1, "b (conflict Laptop 1969-12-31 235959).txt"},
        {"hidden name", "a/.bashrc", "Laptop", time, "a/.bashrc (conflict Laptop 2023-11-14 221320)"},
        {"hidden name with extension", ".config.json", "Laptop", time,
         ".config (conflict Laptop 2023-11-14 221320).json"},
        {"no extension", "src/Makefile", "Laptop", time, "src/Makefile (conflict Laptop 2023-11-14 221320)"},
        {"dot in a folder only", "v1.2/notes", "Laptop", time, "v1.2/notes (conflict Laptop 2023-11-14 221320)"},
        {"last extension only", "a.tar.gz", "Laptop", time, "a.tar (conflict Laptop 2023-11-14 221320).gz"},
        {"slashes in the device", "b.txt", "Work/Laptop\\2", time, "b (conflict Work_Laptop_2 2023-11-14 221320).txt"},
        {"control characters in the device", "b.txt", "a\tb\nc\x7f", time, "b (conflict a_b_c_ 2023-11-14 221320).txt"},
        {"no device name", "b.txt", "", time, "b (conflict device 2023-11-14 221320).txt"},
        {"a device name the ignore rules catch", "b.txt", "x.tmp.y", time, "b (conflict device 2023-11-14 221320).txt"},
        {"a long device name", "b", std::string(100, 'n'), time,
         "b (conflict " + std::string(64, 'n') + " 2023-11-14 221320)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Rules::conflictPath(c.path, c.device, c.timeNs);
        EXPECT_EQ(path, c.expected);
        EXPECT_TRUE(PathRules::isAcceptedFromServer(path));
    }
}

// A name cut to length must not end inside a character: devices refuse names that are not UTF-8.
TEST(RulesTest, ConflictPathCutsLongDeviceNamesAtCharacters) {
    for (const std::string character : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {  // é, €, 😀
        std::string device;
        while (device.size() < 100)
            device += character;
        SCOPED_TRACE(character);
        const std::string path = Rules::conflictPath("b.txt", device, 0);
        EXPECT_TRUE(isValidUtf8(path)) << path;
        EXPECT_NE(path.find(character + " 1970-01-01 000000)"), std::string::npos) << path;
    }
}

}  // namespace
}  // namespace zarnith::server
