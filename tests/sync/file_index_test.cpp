// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sync/FileIndex.h"
#include "sync/SyncClient.h"

namespace zarnith {
namespace {

using namespace std::chrono_literals;

const Clock::time_point start = Clock::time_point(std::chrono::seconds(1'700'000'000));

std::string hashOf(std::string_view content) { return SyncClient::sha256Hex(content); }

// The four views as plain maps, each operation written out on them the way the engine did before
// the index. The index must give the same answers after every step.
struct MapModel {
    // The model's whole state: the same four views that FileIndex::toMaps returns, so the two can
    // be compared with expectSameViews.
    FileIndex::Maps maps;

    // A file taken from the server is known at its time and hash, and it no longer waits for the
    // server to verify it.
    void received(const std::string& path, std::int64_t time, const std::string& hash) {
        maps.knownManifest[path] = time;
        maps.knownContentHashes[path] = hash;
        maps.pendingServerVerify.erase(path);
    }
    // Differs from received only in the last view: the path becomes pending at the time it was
    // sent.
    void uploaded(const std::string& path, std::int64_t time, const std::string& hash) {
        maps.knownManifest[path] = time;
        maps.knownContentHashes[path] = hash;
        maps.pendingServerVerify[path] = time;
    }
    void forgotten(const std::string& path) {
        maps.knownManifest.erase(path);
        maps.knownContentHashes.erase(path);
        maps.pendingServerVerify.erase(path);
    }
    // Slashes at the ends are trimmed first, so "/docs/" acts as "docs". isSameOrBelow then
    // decides entry by entry, so "docs2/c.txt" and "docs.txt" stay. Three views lose the entries,
    // and recentRemoteDeletes keeps its own.
    void forgottenSameOrBelow(std::string_view path) {
        const std::string_view folder = trimSlashes(path);
        const auto below = [folder](const auto& entry) { return isSameOrBelow(trimSlashes(entry.first), folder); };
        std::erase_if(maps.knownManifest, below);
        std::erase_if(maps.knownContentHashes, below);
        std::erase_if(maps.pendingServerVerify, below);
    }
    // Hashes and pending entries whose path is not in present are dropped, while knownManifest is
    // kept whole. A remote delete expires only when its moment is strictly before now, so one due
    // exactly at now survives.
    void pruned(const Manifest& present, Clock::time_point now) {
        std::erase_if(maps.knownContentHashes, [&](const auto& entry) { return !present.contains(entry.first); });
        std::erase_if(maps.pendingServerVerify, [&](const auto& entry) { return !present.contains(entry.first); });
        std::erase_if(maps.recentRemoteDeletes, [&](const auto& entry) { return entry.second < now; });
    }
    // Expires old deletes in the same way as pruned, then asks whether path is a deleted path or
    // lies below one. Example: a delete of "docs" until start+5s covers "docs/a.txt" at start+5s
    // but not at start+5s+1ns.
    bool coveredByRemoteDelete(std::string_view path, Clock::time_point now) {
        std::erase_if(maps.recentRemoteDeletes, [&](const auto& entry) { return entry.second < now; });
        return std::any_of(maps.recentRemoteDeletes.begin(), maps.recentRemoteDeletes.end(), [&](const auto& entry) {
            return isSameOrBelow(trimSlashes(path), trimSlashes(entry.first));
        });
    }
    // Each pending entry that changed since the snapshot is kept. Changed means it is absent from
    // the snapshot or holds another time, and it is kept only if remaining does not name it.
    // Example: snapshot {a:1}, pending {a:2, b:0} and an empty remaining give {a:2, b:0}. Pending
    // {a:1} alone gives {}.
    void mergeVerification(const Manifest& snapshot, Manifest remaining) {
        for (const auto& [path, time] : maps.pendingServerVerify) {
            const auto before = snapshot.find(path);
            if ((before == snapshot.end() || before->second != time) && !remaining.contains(path))
                remaining[path] = time;
        }
        // For paths that remaining names, remaining wins even where the pending time differs.
        maps.pendingServerVerify = std::move(remaining);
    }
};

// The views hold one spelling of each path where the maps could each hold their own: the entries
// are compared by their canonical form.
template <class Value>
std::map<std::string, Value> canonical(const PathMap<Value>& map) {
    // std::map compares in order. emplace keeps the first entry when two spellings share one
    // canonical form.
    std::map<std::string, Value> result;
    for (const auto& [path, value] : map)
        result.emplace(canonicalForm(path), value);
    return result;
}

// Compares all four views through canonical, so a different spelling of the same name still counts
// as equal.
void expectSameViews(const FileIndex::Maps& index, const FileIndex::Maps& model) {
    EXPECT_EQ(canonical(index.knownManifest), canonical(model.knownManifest));
    EXPECT_EQ(canonical(index.knownContentHashes), canonical(model.knownContentHashes));
    EXPECT_EQ(canonical(index.pendingServerVerify), canonical(model.pendingServerVerify));
    EXPECT_EQ(canonical(index.recentRemoteDeletes), canonical(model.recentRemoteDeletes));
}

// Paths that meet every rule of the keys: two spellings of one name, folders and the files below
// them, names that only begin like a folder, slashes at the ends; and enough plain ones to make the
// table grow, move entries back on removal and give freed path text back.
std::vector<std::string> pathPool() {
    // The é names come both precomposed and decomposed. "a\\b" holds a backslash as an ordinary
    // character, "\xff\xfe" is not valid UTF-8, and "" is the empty path.
    std::vector<std::string> paths = {"docs",
                                      "docs/a.txt",
                                      "docs/sub/b.txt",
                                      "docs2/c.txt",
                                      "docs.txt",
                                      "/docs/",
                                      "docs/",
                                      "caf\u00e9.txt",
                                      "cafe\u0301.txt",
                                      "caf\u00e9/r\u00e9sum\u00e9.txt",
                                      "cafe\u0301/re\u0301sume\u0301.txt",
                                      "a\\b",
                                      "a",
                                      "a/b",
                                      "\xff\xfe",
                                      ""};
    // 1500 long names spread over 37 folders.
    for (int i = 0; i < 1500; ++i)
        paths.push_back("folder-" + std::to_string(i % 37) + "/a rather long file name, to fill the text " +
                        std::to_string(i) + ".txt");
    return paths;
}

// Differential test: random operations go to the index and to MapModel alike. After each step the
// point answers must agree, and at checkpoints the whole views and a store rebuilt from the
// journal must agree too.
TEST(FileIndex, GivesTheSameAnswersAsTheMapsOverLongRunsOfOperations) {
    const std::vector<std::string> paths = pathPool();
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // A fixed seed per round makes every run draw the same steps, so a failing seed can be
        // replayed.
        std::mt19937 random(seed);
        // Draws uniformly from 0 to n-1, so n must be at least 1.
        const auto any = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
        // Most steps touch few paths; a small share of the pool keeps the table busy at the edges.
        const auto path = [&]() -> const std::string& { return paths[any(4) == 0 ? any(16) : any(paths.size())]; };
        // With the journal on, takeTouched hands over each path changed since the last call.
        FileIndex index;
        index.keepJournal(true);
        MapModel model;
        // What a state store fed from the journal holds: an index restored from it is the same.
        std::map<std::string, std::pair<std::string, FileIndex::Row>> kept;
        const auto expectKeptAlike = [&] {
            // An empty row means the index holds nothing for the path any more, so the store drops
            // it. Otherwise the row is stored under the touched spelling.
            for (std::string& touched : index.takeTouched()) {
                const FileIndex::Row row = index.row(touched);
                const std::string key = canonicalForm(touched);
                if (row.isEmpty())
                    kept.erase(key);
                else
                    kept[key] = {std::move(touched), row};
            }
            // A fresh index fed only the kept rows must equal the model, which shows the journal
            // reported every change.
            FileIndex restored;
            for (const auto& [key, entry] : kept)
                restored.restore(entry.first, entry.second);
            expectSameViews(restored.toMaps(), model.maps);
        };
        // now only moves forward, one second per coverage check in case 9.
        Clock::time_point now = start;
        Manifest snapshot;
        bool snapshotTaken = false;
        // 30000 steps per seed over 12 equally likely cases. Forgetting a folder and pruning are
        // thinned further, to 1 in 20 and 1 in 50, because each removes many entries at once.
        for (int step = 0; step < 30'000; ++step) {
            const std::string& p = path();
            // Times 0 to 4 and hashes of "0" to "2" repeat often, so most updates land on entries
            // that already hold a value.
            const auto time = static_cast<std::int64_t>(any(5));
            const std::string hash = hashOf(std::to_string(any(3)));
            switch (any(12)) {
            case 0:
            case 1:
                index.received(p, time, hash);
                model.received(p, time, hash);
                break;
            case 2:
            case 3:
                index.uploaded(p, time, hash);
                model.uploaded(p, time, hash);
                break;
            case 4:
                // knownAt sets only the known time, and the model mirrors it with a direct write
                // to knownManifest.
                index.knownAt(p, time);
                model.maps.knownManifest[p] = time;
                break;
            case 5:
                // confirmed sets only the hash, with nothing pending or timed.
                index.confirmed(p, hash);
                model.maps.knownContentHashes[p] = hash;
                break;
            case 6:
                index.forgotten(p);
                model.forgotten(p);
                break;
            case 7:
                if (any(20) == 0) {
                    index.forgottenSameOrBelow(p);
                    model.forgottenSameOrBelow(p);
                }
                break;
            case 8: {
                // until falls between now and now+3s. With now advancing one second per check, a
                // delete expires within a few checks.
                const Clock::time_point until = now + std::chrono::seconds(any(4));
                index.remotelyDeleted(p, until);
                model.maps.recentRemoteDeletes[p] = until;
                break;
            }
            case 9:
                now += 1s;
                // Each side expires its own old deletes during the call, so the answer and the
                // later view comparison both test the expiry.
                ASSERT_EQ(index.coveredByRemoteDelete(p, now), model.coveredByRemoteDelete(p, now)) << p;
                break;
            case 10:
                if (any(50) == 0) {
                    // 300 draws from the pool, and repeated paths merge into one entry.
                    Manifest present;
                    for (int i = 0; i < 300; ++i)
                        present[path()] = 0;
                    index.pruned(present, now);
                    model.pruned(present, now);
                }
                break;
            case 11:
                // A verification pass: the snapshot, steps in between, then the merge.
                if (!snapshotTaken) {
                    // The snapshot must equal the pending view at the moment it is taken.
                    snapshot = index.verificationSnapshot();
                    ASSERT_EQ(canonical(snapshot), canonical(model.maps.pendingServerVerify));
                    snapshotTaken = true;
                } else {
                    Manifest remaining;
                    // About half the snapshot survives, with the same time or one higher. Both the
                    // unchanged and the changed branch of the merge get used.
                    for (const auto& [rel, sent] : snapshot) {
                        if (any(2) == 0)
                            remaining[rel] = sent + static_cast<std::int64_t>(any(2));
                    }
                    index.mergeVerification(snapshot, remaining);
                    model.mergeVerification(snapshot, remaining);
                    snapshotTaken = false;
                }
                break;
            }
            // After every step the point queries for p and the counts must agree. The full
            // comparison runs only every 500 steps, because it walks every view and rebuilds an
            // index.
            const auto known = model.maps.knownManifest.find(p);
            ASSERT_EQ(index.knownTime(p), known == model.maps.knownManifest.end()
                                              ? std::nullopt
                                              : std::optional<std::int64_t>(known->second))
                << p;
            const auto knownHash = model.maps.knownContentHashes.find(p);
            ASSERT_EQ(index.knownHash(p), knownHash == model.maps.knownContentHashes.end()
                                              ? std::nullopt
                                              : std::optional<std::string>(knownHash->second))
                << p;
            ASSERT_EQ(index.isPending(p), model.maps.pendingServerVerify.contains(p)) << p;
            ASSERT_EQ(index.hasPending(), !model.maps.pendingServerVerify.empty());
            ASSERT_EQ(index.knownCount(), model.maps.knownManifest.size());
            if (step % 500 == 0) {
                expectSameViews(index.toMaps(), model.maps);
                expectKeptAlike();
                // Ends the seed at the first failing checkpoint rather than piling up thousands of
                // failures.
                ASSERT_FALSE(::testing::Test::HasFailure()) << "step " << step;
            }
        }
        expectSameViews(index.toMaps(), model.maps);
        expectKeptAlike();
        // The knownManifest() accessor agrees with the view of the same name.
        EXPECT_EQ(canonical(index.knownManifest()), canonical(model.maps.knownManifest));
    }
}

// Whatever view first names a file, its spelling is the one every view keeps.
TEST(FileIndex, KeepsThePathInTheSpellingFirstEnteredForEveryView) {
    FileIndex index;
    index.uploaded("caf\u00e9.txt", 5, hashOf("a"));      // precomposed
    index.remotelyDeleted("cafe\u0301.txt", start + 1s);  // decomposed
    // The decomposed spelling finds the existing entry: the time becomes 7 and the pending mark is
    // cleared, but the key stays precomposed.
    index.received("cafe\u0301.txt", 7, hashOf("b"));
    const FileIndex::Maps maps = index.toMaps();
    ASSERT_EQ(maps.knownManifest.size(), 1u);
    EXPECT_EQ(maps.knownManifest.begin()->first, "caf\u00e9.txt");
    EXPECT_EQ(maps.knownManifest.begin()->second, 7);
    EXPECT_EQ(maps.knownContentHashes.begin()->first, "caf\u00e9.txt");
    EXPECT_EQ(maps.recentRemoteDeletes.begin()->first, "caf\u00e9.txt");
    EXPECT_TRUE(maps.pendingServerVerify.empty());
}

TEST(FileIndex, ForgettingBelowAFolderSparesNamesThatOnlyBeginLikeIt) {
    struct Case {
        std::string folder;
        std::vector<std::string> left;
    };
    // "a\\b" is one name with a backslash in it, not a file b in folder a.
    const std::vector<std::string> known = {"docs", "docs/a.txt", "docs/sub/b.txt", "docs2/c.txt", "docs.txt", "a\\b"};
    const std::vector<Case> cases = {
        {"docs", {"docs2/c.txt", "docs.txt", "a\\b"}},
        {"/docs/", {"docs2/c.txt", "docs.txt", "a\\b"}},
        {"docs/sub", {"docs", "docs/a.txt", "docs2/c.txt", "docs.txt", "a\\b"}},
        {"a", known},  // "\" separates nothing here
        {"doc", known},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        FileIndex index;
        // Every path is uploaded, so every path is also pending.
        for (const std::string& path : known)
            index.uploaded(path, 1, hashOf(path));
        index.forgottenSameOrBelow(c.folder);
        std::vector<std::string> left;
        index.forEachKnown([&](std::string_view path, std::int64_t) { left.emplace_back(path); });
        std::sort(left.begin(), left.end());
        std::vector<std::string> expected = c.left;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
        // Forgotten paths leave the pending view too, so the pending count equals the count left.
        EXPECT_EQ(index.toMaps().pendingServerVerify.size(), expected.size());
    }
}

TEST(FileIndex, ARemoteDeleteCoversWhatLiesBelowItUntilItsMoment) {
    FileIndex index;
    // The slashes at the ends do not matter: "/docs/" covers "docs" and what lies below it.
    index.remotelyDeleted("/docs/", start + 5s);
    index.knownAt("docs/a.txt", 1);
    const std::vector<std::pair<std::string, bool>> cases = {
        {"docs", true}, {"docs/a/b.txt", true}, {"/docs/", true}, {"docs2/a.txt", false}, {"doc", false}};
    for (const auto& [path, covered] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(index.coveredByRemoteDelete(path, start), covered);
    }
    EXPECT_TRUE(index.coveredByRemoteDelete("docs/a.txt", start + 5s));  // its moment itself still counts
    EXPECT_FALSE(index.coveredByRemoteDelete("docs/a.txt", start + 5s + 1ns));
    // The check at start+5s+1ns expired the delete, so the view is empty.
    EXPECT_TRUE(index.toMaps().recentRemoteDeletes.empty());
    // Deletes are kept apart from the known times: covering a path does not forget it.
    EXPECT_EQ(index.knownTime("docs/a.txt"), 1);
}

TEST(FileIndex, HashesAreTakenOnlyAsSixtyFourHexadecimalDigits) {
    const std::string hash = hashOf("content");
    std::string upper = hash;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // Uppercase digits are accepted, and hexOf gives back lowercase.
    ASSERT_TRUE(FileIndex::parseHash(upper));
    EXPECT_EQ(FileIndex::hexOf(*FileIndex::parseHash(upper)), hash);
    for (const std::string& bad :
         {std::string(), hash.substr(1), hash + "0", "g" + hash.substr(1), std::string(64, ' ')})
        EXPECT_FALSE(FileIndex::parseHash(bad)) << bad;

    FileIndex index;
    index.received("a.txt", 1, hash);
    // An invalid hash on a later receive clears the hash already stored, while the time still
    // updates to 2.
    index.received("a.txt", 2, "not a hash");
    EXPECT_EQ(index.knownHash("a.txt"), std::nullopt);
    EXPECT_EQ(index.knownTime("a.txt"), 2);
    // An invalid hash on its own stores nothing.
    index.confirmed("b.txt", "not a hash");
    EXPECT_TRUE(index.toMaps().knownContentHashes.empty());
}

TEST(FileIndex, TheStartsReadingReplacesWhatIsKnownAndKeepsWhatIsPending) {
    FileIndex index;
    index.uploaded("gone.txt", 1, hashOf("gone"));
    index.remotelyDeleted("old", start + 1s);
    // indexed replaces the known times and hashes whole, yet pending and remote-delete entries
    // stay.
    index.indexed({{"a.txt", 3}}, {{"a.txt", hashOf("a")}});
    const FileIndex::Maps maps = index.toMaps();
    EXPECT_EQ(maps.knownManifest, (Manifest{{"a.txt", 3}}));
    EXPECT_EQ(maps.knownContentHashes, (ContentHashes{{"a.txt", hashOf("a")}}));
    EXPECT_EQ(maps.pendingServerVerify, (Manifest{{"gone.txt", 1}}));
    EXPECT_EQ(maps.recentRemoteDeletes.size(), 1u);
}

}  // namespace
}  // namespace zarnith
