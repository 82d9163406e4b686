// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/Sha256.h"
#include "sync/HashCache.h"
#include "sync/SyncClient.h"
#include "tests/support/EngineHarness.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"

namespace zarnith {
namespace {

using namespace std::chrono_literals;
using testing::EngineHarness;
using testing::LoopbackServer;
using testing::TempDir;
using testing::writeFile;

// A file of `size` bytes that takes no room on disk: reading it costs what hashing that many
// bytes costs, which is what a large folder costs a start.
void makeSparseFile(const std::filesystem::path& file, off_t size) {
    std::filesystem::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

TEST(EngineStartTest, StartReturnsWhileTheFolderIsReadAndAStopEndsTheReading) {
    LoopbackServer server;
    EngineHarness engine(server.wsUrl());
    writeFile(engine / "sync/a.txt", "a");
    makeSparseFile(engine / "sync/huge.bin", off_t(64) << 30);

    engine.client().start();
    // Hashing 64 GiB takes far longer than this test: the reading is still under way.
    EXPECT_TRUE(engine.client().bookkeeping().knownContentHashes.empty());

    engine.client().stop();
    EXPECT_TRUE(engine.releaseEngine(10s)) << "the reading went on after the stop";
    EXPECT_EQ(server.connectionCount(), 0u) << "a stopped start greeted the server";
}

TEST(EngineStartTest, TheGreetingCarriesTheFolderAsTheReadingFoundIt) {
    LoopbackServer server;
    EngineHarness engine(server.wsUrl());
    writeFile(engine / "sync/a.txt", "a");
    writeFile(engine / "sync/dir/b.txt", "b");
    engine.client().start();

    const auto hello =
        server.waitForMessage([](const auto& m) { return m.text.find("\"hello\"") != std::string::npos; });
    ASSERT_TRUE(hello);
    const auto& manifest = hello->json.as_object().at("manifest").as_object();
    EXPECT_EQ(manifest.size(), 2u);
    EXPECT_EQ(manifest.at("a.txt").as_int64(), SyncClient::mtimeNs(engine / "sync/a.txt"));
    EXPECT_EQ(manifest.at("dir/b.txt").as_int64(), SyncClient::mtimeNs(engine / "sync/dir/b.txt"));
    const auto known = engine.client().bookkeeping().knownContentHashes;
    EXPECT_EQ(known.at("a.txt"), Sha256::of("a"));
    EXPECT_EQ(known.at("dir/b.txt"), Sha256::of("b"));
}

// Two runs of the engine over one folder and one cache file, with a clock far enough ahead that
// the files written here count as long settled.
class EngineRestartTest : public ::testing::Test {
protected:
    std::filesystem::path folder() const { return dir / "sync"; }
    std::filesystem::path cacheFile() const { return dir / "cache/content-hashes.sqlite3"; }
    static Clock::time_point later() { return Clock::now() + std::chrono::hours(1); }

    // Starts an engine, waits for its greeting (the reading is done by then) and gives what it knows.
    ContentHashes run() {
        LoopbackServer server;
        SyncRuntime runtime = EngineHarness::runtimeWith(testing::fastTiming());
        runtime.hashCacheFile = cacheFile();
        runtime.now = later;
        auto engine = SyncClient::create(
            {folder().string(), server.wsUrl(), "test", "token"}, [](const std::string&) {}, [](bool) {}, [] {},
            runtime);
        engine->start();
        EXPECT_TRUE(server.waitForConnectionCount(1));
        ContentHashes known = engine->bookkeeping().knownContentHashes;
        engine->stop();
        return known;
    }

    HashCache::Stamp stampOf(const std::string& rel) const {
        const Result<FileStatus> status = platformFileSystem().status(folder() / rel);
        EXPECT_TRUE(status.ok());
        return status ? HashCache::Stamp::of(*status) : HashCache::Stamp{};
    }

    std::unique_ptr<HashCache> openCache() const {
        struct stat status {};
        EXPECT_EQ(::stat(folder().c_str(), &status), 0);
        return HashCache::open(
            cacheFile(), {std::filesystem::absolute(folder()).string(), status.st_dev, status.st_ino},
            [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(later().time_since_epoch()).count(); });
    }

    TempDir dir;
};

TEST_F(EngineRestartTest, ARestartReadsOnlyWhatChanged) {
    writeFile(folder() / "same.txt", "same");
    writeFile(folder() / "edited.txt", "before");
    writeFile(folder() / "gone.txt", "gone");
    const ContentHashes first = run();
    EXPECT_EQ(first.at("same.txt"), Sha256::of("same"));
    EXPECT_EQ(openCache()->find("same.txt", stampOf("same.txt")), Sha256::of("same"));

    // What the cache holds for an unchanged file is believed without reading the file: a planted
    // answer shows that the second start took it from there.
    openCache()->remember("same.txt", stampOf("same.txt"), Sha256::of("planted"));
    writeFile(folder() / "edited.txt", "after, longer");
    const HashCache::Stamp goneStamp = stampOf("gone.txt");
    std::filesystem::remove(folder() / "gone.txt");

    const ContentHashes second = run();
    EXPECT_EQ(second.at("same.txt"), Sha256::of("planted"));
    EXPECT_EQ(second.at("edited.txt"), Sha256::of("after, longer"));
    EXPECT_FALSE(second.contains("gone.txt"));
    EXPECT_EQ(openCache()->find("gone.txt", goneStamp), std::nullopt) << "the entry of a file gone stays";
}

TEST_F(EngineRestartTest, ACacheThatCannotBeUsedCostsOnlyTime) {
    writeFile(folder() / "a.txt", "a");
    writeFile(dir / "cache", "a file where the cache's folder belongs");
    EXPECT_EQ(run().at("a.txt"), Sha256::of("a"));
    std::filesystem::remove(dir / "cache");
    run();
    writeFile(cacheFile(), "not a database at all");
    EXPECT_EQ(run().at("a.txt"), Sha256::of("a"));
}

}  // namespace
}  // namespace zarnith
