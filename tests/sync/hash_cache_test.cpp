// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>

#include <sqlite3.h>

#include "protocol/Sha256.h"
#include "sync/HashCache.h"
#include "tests/support/TempDir.h"

namespace zarnith {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Uses lstat, so a link is described by its own status and not its target's; on failure the test
// is marked failed and a zeroed status is returned.
struct stat statusOf(const std::filesystem::path& file) {
    struct stat status {};
    EXPECT_EQ(::lstat(file.c_str(), &status), 0) << file;
    return status;
}

// The stamp holds the five parts the cache compares (device, inode, size, modification time and
// change time), so any one of them moving makes a different stamp.
HashCache::Stamp stampOf(const std::filesystem::path& file) {
    const struct stat status = statusOf(file);
    return HashCache::Stamp::of(static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                                status.st_size, status.st_mtim, status.st_ctim);
}

// UTIME_OMIT in the first slot leaves the access time alone. The kernel still sets the change time
// to the current time, so a restored modification time never hides a change from the change time.
void setModified(const std::filesystem::path& file, const struct timespec& time) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, time};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A folder with a cache file beside it, and a clock that runs far ahead of the files' change times,
// so that every file written here counts as settled.
class HashCacheTest : public ::testing::Test {
protected:
    std::filesystem::path folder() const { return dir / "folder"; }
    std::filesystem::path cacheFile() const { return dir / "cache" / "content-hashes.sqlite3"; }
    HashCache::Folder folderIdentity() const {
        const struct stat status = statusOf(folder());
        return {folder().string(), static_cast<std::uint64_t>(status.st_dev),
                static_cast<std::uint64_t>(status.st_ino)};
    }
    // The clock reads nowNs through this fixture at each call, so a test can move time after the
    // cache is open. The cache must not outlive the fixture.
    std::unique_ptr<HashCache> openCache() { return HashCache::open(cacheFile(), folderIdentity(), clock()); }
    HashCache::Now clock() const {
        return [this] { return nowNs; };
    }

    // Writes the file and records what it hashes to, as an indexing would.
    void index(HashCache& cache, const std::string& rel, std::string_view content) {
        writeFile(folder() / rel, content);
        // The stamp is taken after the write, so it describes the content being remembered.
        cache.remember(rel, stampOf(folder() / rel), Sha256::of(content));
    }

    void SetUp() override {
        std::filesystem::create_directories(folder());
        // Puts the clock an hour past the folder's change time, in nanoseconds. For example, a
        // change time of 1000 s gives nowNs = 4600 * 10^9, far beyond any file written during the
        // test.
        nowNs = static_cast<std::int64_t>(statusOf(folder()).st_ctim.tv_sec + 3600) * 1'000'000'000;
    }

    TempDir dir;
    std::int64_t nowNs = 0;
};

TEST_F(HashCacheTest, AnUnchangedFileIsFoundAfterReopening) {
    {
        auto cache = openCache();
        ASSERT_EQ(cache->problem(), "");
        index(*cache, "a/b.txt", "hello");
    }
    auto cache = openCache();
    // The entry written before the cache was closed is found by a new cache on the same file, so
    // remembered hashes persist.
    EXPECT_EQ(cache->find("a/b.txt", stampOf(folder() / "a/b.txt")), Sha256::of("hello"));
    // A matching stamp under another path finds nothing, so a lookup keys on the path as well as
    // the stamp.
    EXPECT_EQ(cache->find("a/other.txt", stampOf(folder() / "a/b.txt")), std::nullopt);
}

// Whatever happened to the file, a stamp taken afterwards never finds the old hash.
TEST_F(HashCacheTest, ChangedContentIsNeverAnsweredWithTheOldHash) {
    const std::string rel = "f.bin";
    const std::string old = "old content";
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& file, const struct stat& before)> change;
    };
    const std::vector<Case> cases = {
        {"rewritten in place with its old time restored",
         [&](const std::filesystem::path& file, const struct stat& before) {
             // Opening with ios::in keeps the file untruncated, and "new content" has the same 11
             // bytes as "old content", so size and inode stay the same.
             std::ofstream(file, std::ios::binary | std::ios::in) << "new content";
             // Only the change time now tells the old state from the new.
             setModified(file, before.st_mtim);
         }},
        {"replaced by another file of the same size and time",
         [&](const std::filesystem::path& file, const struct stat& before) {
             // The replacement is made while the original still exists, so the name ends up on
             // another inode with the same size and modification time.
             const auto replacement = file.parent_path() / "replacement";
             writeFile(replacement, "new content");
             setModified(replacement, before.st_mtim);
             std::filesystem::rename(replacement, file);
         }},
        {"deleted and made again with the same size and time",
         [&](const std::filesystem::path& file, const struct stat& before) {
             // The file system may hand the freed inode to the new file, so device, inode, size
             // and modification time can all match again.
             std::filesystem::remove(file);
             writeFile(file, "new content");
             setModified(file, before.st_mtim);
         }},
        {"truncated and rewritten with its old time restored",
         [&](const std::filesystem::path& file, const struct stat& before) {
             writeFile(file, "new content");
             setModified(file, before.st_mtim);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cache = openCache();
        index(*cache, rel, old);
        const auto file = folder() / rel;
        const struct stat before = statusOf(file);
        // The change time must move: file times are coarse, so wait for the next tick.
        ASSERT_TRUE(testing::eventually([&] {
            struct timespec now;
            ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
            // Waits until the coarse clock has left the change time of the indexed state, so the
            // change below gets a different change time.
            return now.tv_sec != before.st_ctim.tv_sec || now.tv_nsec != before.st_ctim.tv_nsec;
        }));
        c.change(file, before);
        ASSERT_EQ(readFile(file), "new content");
        // EXPECT_NE accepts either no answer or some other hash; the test only forbids the old
        // one.
        EXPECT_NE(cache->find(rel, stampOf(file)), Sha256::of(old));
    }
}

// A stamp that differs in any one part is another state of the file: an inode reused by the file
// system, a file on another device, a size or time that moved.
TEST_F(HashCacheTest, EveryPartOfTheStampCounts) {
    auto cache = openCache();
    // No real file is needed, since stamps are passed directly. A change time of 2000 ns lies far
    // before nowNs, so the entry counts as settled and is kept.
    const HashCache::Stamp stamp{7, 42, 11, 1'000, 2'000};
    cache->remember("x", stamp, Sha256::of("x"));
    ASSERT_EQ(cache->find("x", stamp), Sha256::of("x"));
    const std::vector<std::pair<const char*, std::function<void(HashCache::Stamp&)>>> changes = {
        {"device", [](HashCache::Stamp& s) { ++s.device; }},
        {"inode", [](HashCache::Stamp& s) { ++s.inode; }},
        {"size", [](HashCache::Stamp& s) { ++s.size; }},
        {"modification time", [](HashCache::Stamp& s) { ++s.modifiedNs; }},
        {"change time (an inode reused for new content)", [](HashCache::Stamp& s) { ++s.changedNs; }},
    };
    for (const auto& [part, change] : changes) {
        SCOPED_TRACE(part);
        // Each case alters a fresh copy, so exactly one part differs from the remembered stamp.
        HashCache::Stamp other = stamp;
        change(other);
        EXPECT_EQ(cache->find("x", other), std::nullopt);
    }
}

TEST_F(HashCacheTest, AFileChangedInTheTickOfItsReadIsNotKept) {
    auto cache = openCache();
    writeFile(folder() / "fresh.txt", "fresh");
    HashCache::Stamp stamp = stampOf(folder() / "fresh.txt");
    nowNs = stamp.changedNs + HashCache::settledNs;  // read just under the settling time after the write
    // Exactly settledNs after the change still counts as unsettled, so the settling bound is
    // exclusive.
    EXPECT_FALSE(cache->isSettled(stamp));
    cache->remember("fresh.txt", stamp, Sha256::of("fresh"));
    // Moving the clock an hour on shows that the unsettled entry was never stored, rather than
    // hidden until the file settles.
    nowNs += 3600'000'000'000;
    EXPECT_EQ(cache->find("fresh.txt", stamp), std::nullopt);
}

TEST_F(HashCacheTest, ACacheMadeForAnotherFolderAnswersNothing) {
    {
        auto cache = openCache();
        index(*cache, "same/name.txt", "from the first folder");
    }
    const auto stamp = stampOf(folder() / "same/name.txt");
    struct Case {
        const char* name;
        std::function<HashCache::Folder(HashCache::Folder)> other;
    };
    const std::vector<Case> cases = {
        {"another path", [](HashCache::Folder f) { return f.path += "-elsewhere", f; }},
        {"a folder made again at the same path", [](HashCache::Folder f) { return ++f.inode, f; }},
        {"another disk mounted there", [](HashCache::Folder f) { return ++f.device, f; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cache = HashCache::open(cacheFile(), c.other(folderIdentity()), clock());
        // A different folder identity is not reported as a problem; the cache simply starts empty.
        EXPECT_EQ(cache->problem(), "");
        EXPECT_EQ(cache->find("same/name.txt", stamp), std::nullopt);
        // ...and the entries of the first folder were dropped, not merely hidden.
        cache.reset();
        // Reopening with the real identity still finds nothing, so opening for another folder
        // removed the stored entries.
        EXPECT_EQ(openCache()->find("same/name.txt", stamp), std::nullopt);
        // Re-indexing restores the entry so the next case starts from the same state. The
        // temporary cache closes at the end of the statement.
        index(*openCache(), "same/name.txt", "from the first folder");
    }
}

TEST_F(HashCacheTest, ADamagedOrForeignCacheFileIsMadeAnew) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& file)> damage;
    };
    const std::vector<Case> cases = {
        {"cut short", [](const std::filesystem::path& file) { std::filesystem::resize_file(file, 1000); }},
        {"overwritten in the middle",
         [](const std::filesystem::path& file) {
             std::fstream stream(file, std::ios::binary | std::ios::in | std::ios::out);
             // Writes 2000 bytes starting 100 bytes into the second 4096-byte region of the file,
             // damaging content past the SQLite header.
             stream.seekp(4096 + 100);
             stream << std::string(2000, '\x5a');
         }},
        {"not a database", [](const std::filesystem::path& file) { writeFile(file, "just some text\n"); }},
        {"empty", [](const std::filesystem::path& file) { writeFile(file, ""); }},
        {"another program's database",
         [](const std::filesystem::path& file) {
             // Removes the write-ahead log and shared-memory files so sqlite3_open starts a fresh
             // database and does not replay the old cache's journal.
             for (const char* suffix : {"", "-wal", "-shm"})
                 std::filesystem::remove(file.string() + suffix);
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
             // The table name a cache might use, with different columns, so the file is a valid
             // database in the wrong shape.
             EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE hashes (path TEXT, sha256 TEXT)", nullptr, nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_close(db);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto cache = openCache();
            // Two hundred entries make the database large enough that cutting it to 1000 bytes or
            // overwriting its middle damages stored data.
            for (int i = 0; i < 200; ++i)
                index(*cache, "f" + std::to_string(i), "content " + std::to_string(i));
        }
        c.damage(cacheFile());
        auto cache = openCache();
        EXPECT_EQ(cache->problem(), "");
        const auto stamp = stampOf(folder() / "f7");
        // A damaged file may still return the entry, but if it does the hash must be the right
        // one.
        if (const auto found = cache->find("f7", stamp)) {
            EXPECT_EQ(*found, Sha256::of("content 7"));
        }
        // The new file works as a cache.
        cache->remember("f7", stamp, Sha256::of("content 7"));
        EXPECT_EQ(cache->find("f7", stamp), Sha256::of("content 7"));
    }
}

TEST_F(HashCacheTest, ACacheThatCannotBeKeptAnswersNothingAndSaysWhy) {
    // A plain file sits where the cache's folder must go, so the cache file cannot be created.
    writeFile(dir / "cache", "a file where the cache folder should be");
    auto cache = openCache();
    EXPECT_NE(cache->problem(), "");
    const HashCache::Stamp stamp{1, 2, 3, 4, 5};
    // With no usable file, remember stores nothing and find answers nothing, as after a miss.
    cache->remember("x", stamp, Sha256::of("x"));
    EXPECT_EQ(cache->find("x", stamp), std::nullopt);
}

TEST_F(HashCacheTest, AFullIndexingDropsTheEntriesOfFilesGone) {
    auto cache = openCache();
    index(*cache, "kept.txt", "kept");
    index(*cache, "gone.txt", "gone");
    const auto keptStamp = stampOf(folder() / "kept.txt");
    const auto goneStamp = stampOf(folder() / "gone.txt");
    // Only kept.txt is passed, so the entry for gone.txt, remembered earlier, is removed. The
    // cache is reopened below to show the removal persisted.
    cache->replaceAll({{"kept.txt", keptStamp, Sha256::of("kept")}});
    cache.reset();
    cache = openCache();
    EXPECT_EQ(cache->find("kept.txt", keptStamp), Sha256::of("kept"));
    EXPECT_EQ(cache->find("gone.txt", goneStamp), std::nullopt);
}

}  // namespace
}  // namespace zarnith
