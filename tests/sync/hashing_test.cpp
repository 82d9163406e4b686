// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "sync/ReadError.h"
#include "sync/SyncClient.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TempDir.h"

namespace zarnith {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using namespace std::chrono_literals;

std::shared_ptr<SyncClient> engineFor(const std::filesystem::path& folder, SyncTiming timing = {}) {
    SyncRuntime runtime;
    runtime.timing = timing;
    runtime.fileSystem = testing::sharedFileSystemUnderTest();
    return SyncClient::create(
        SyncConfig{folder.string(), "ws://127.0.0.1:1/", "test", "token"}, [](const std::string&) {}, [](bool) {},
        [] {}, runtime);
}

TEST(Sha256HexTest, MatchesTheStandardDigests) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [bytes, hex] : cases)
        EXPECT_EQ(SyncClient::sha256Hex(bytes), hex) << bytes.size() << " bytes";
}

TEST(ContentHashCacheTest, HashesEveryReadableFileOfTheManifest) {
    TempDir dir;
    Manifest manifest;
    ContentHashes expected;
    // Enough files of different sizes that every worker gets some, one larger than a read.
    for (int i = 0; i < 40; ++i) {
        const std::string relative = "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin";
        const std::string content(static_cast<std::size_t>(i) * 997 + (i == 7 ? 3'000'000 : 0),
                                  static_cast<char>('a' + i % 26));
        writeFile(dir / relative, content);
        manifest.emplace(relative, 0);
        expected.emplace(relative, SyncClient::sha256Hex(content));
    }
    const std::string decomposed = "cafe\u0301.txt";
    writeFile(dir / decomposed, "accent");
    manifest.emplace(decomposed, 0);
    expected.emplace(decomposed, SyncClient::sha256Hex("accent"));

    // A key in the other spelling finds the file all the same.
    writeFile(dir / "na\u00efve.txt", "composed on disk");
    manifest.emplace("nai\u0308ve.txt", 0);
    expected.emplace("nai\u0308ve.txt", SyncClient::sha256Hex("composed on disk"));

    // Left out: a file that is gone, paths the resolver refuses, a link, a folder, a pipe, a file
    // reached through a linked folder.
    writeFile(dir.path().parent_path() / (dir.path().filename().string() + "-outside.txt"), "outside");
    std::filesystem::create_symlink(dir / "d0/f0.bin", dir / "link.bin");
    std::filesystem::create_directory_symlink(dir / "d1", dir / "linked-folder");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    for (const std::string& relative :
         std::vector<std::string>{"gone.txt", "../x", ".", "", "link.bin", "d0", "pipe", "linked-folder/f1.bin",
                                  "../" + dir.path().filename().string() + "-outside.txt"})
        manifest.emplace(relative, 0);

    const ContentHashes hashes = engineFor(dir.path())->buildContentHashCache(manifest);
    std::filesystem::remove(dir.path().parent_path() / (dir.path().filename().string() + "-outside.txt"));

    EXPECT_EQ(hashes, expected);
    ASSERT_TRUE(hashes.contains(decomposed));
    EXPECT_EQ(hashes.find("caf\u00e9.txt")->first, decomposed);
    EXPECT_TRUE(engineFor(dir.path())->buildContentHashCache({}).empty());
}

// Runs the stable read as a task on the engine's pool; the future holds its result.
std::future<Result<std::string>> startStableRead(SyncClient& engine, const std::string& rel, TaskControl& task) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    auto run = [](SyncClient& e, std::string r, TaskControl& t,
                  std::shared_ptr<std::promise<Result<std::string>>> p) -> asio::awaitable<void> {
        auto read = co_await e.readStableFile(r, t);
        if (read) {
            EXPECT_EQ(read->content.hash, SyncClient::sha256Hex(read->content.bytes));
            p->set_value(std::move(read->content.bytes));
        } else {
            p->set_value(read.error());
        }
    };
    asio::co_spawn(sharedWorkerPool(), run(engine, rel, task, std::move(promise)), asio::detached);
    return future;
}

Result<std::string> readStable(SyncClient& engine, const std::string& rel, TaskControl& task) {
    auto future = startStableRead(engine, rel, task);
    // Far beyond any of the timings used below; only a hang reaches it.
    if (future.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the stable read did not finish";
        std::abort();
    }
    return future.get();
}

SyncTiming shortTiming(int attempts, std::chrono::milliseconds settle, std::chrono::milliseconds retry) {
    SyncTiming timing;
    timing.stableReadAttempts = attempts;
    timing.stableReadSettle = settle;
    timing.stableReadRetry = retry;
    return timing;
}

TEST(ReadStableFileTest, ReturnsAFileThatHoldsStill) {
    TempDir dir;
    writeFile(dir / "a.txt", "settled content");
    auto engine = engineFor(dir.path(), shortTiming(8, 10ms, 10ms));
    TaskControl task(sharedWorkerPool().get_executor());
    const auto bytes = readStable(*engine, "a.txt", task);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    EXPECT_EQ(*bytes, "settled content");
}

// Appends `chunk` to `file` every millisecond until `stop`, or `count` times.
class Writer {
public:
    Writer(std::filesystem::path file, std::string chunk, int count = std::numeric_limits<int>::max())
        : thread([this, file = std::move(file), chunk = std::move(chunk), count](std::stop_token stop) {
              std::ofstream out(file, std::ios::binary | std::ios::app);
              for (int i = 0; i < count && !stop.stop_requested(); ++i) {
                  out << chunk << std::flush;
                  std::this_thread::sleep_for(1ms);
              }
              done = true;
          }) {}

    std::atomic<bool> done{false};

private:
    std::jthread thread;
};

TEST(ReadStableFileTest, GivesUpOnAFileThatNeverSettles) {
    TempDir dir;
    writeFile(dir / "growing.log", "");
    auto engine = engineFor(dir.path(), shortTiming(4, 40ms, 10ms));
    TaskControl task(sharedWorkerPool().get_executor());
    Writer writer(dir / "growing.log", "line\n");
    const auto bytes = readStable(*engine, "growing.log", task);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(), make_error_code(ReadError::keptChanging));
    EXPECT_FALSE(bytes.error().message().empty());
}

TEST(ReadStableFileTest, ReturnsAFileOnceItSettles) {
    TempDir dir;
    writeFile(dir / "growing.log", "");
    auto engine = engineFor(dir.path(), shortTiming(100, 30ms, 10ms));
    TaskControl task(sharedWorkerPool().get_executor());
    const std::string chunk = "0123456789abcdef";
    Writer writer(dir / "growing.log", chunk, 40);
    const auto bytes = readStable(*engine, "growing.log", task);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    // On a loaded machine the writer may stall long enough to look settled: then the bytes are
    // a whole number of chunks, never a torn one.
    EXPECT_EQ(bytes->size() % chunk.size(), 0u);
    EXPECT_EQ(*bytes, readFile(dir / "growing.log").substr(0, bytes->size()));
    if (writer.done) {
        EXPECT_EQ(bytes->size(), 40 * chunk.size());
    }
}

TEST(ReadStableFileTest, ReportsThePlatformErrorOfTheLastAttempt) {
    TempDir dir;
    writeFile(dir / "target.txt", "x");
    std::filesystem::create_symlink("target.txt", dir / "link.txt");
    std::filesystem::create_directories(dir / "folder");
    writeFile(dir / "folder/inner.txt", "inner");
    std::filesystem::create_directory_symlink(dir / "folder", dir / "folder-link");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    const std::error_condition notRegularFile = make_error_code(ReadError::notRegularFile).default_error_condition();
    const std::vector<std::pair<std::string, std::error_condition>> cases = {
        {"missing.txt", std::errc::no_such_file_or_directory},
        // A link is never read through, and a pipe never waited on.
        {"link.txt", std::errc::too_many_symbolic_link_levels},
        {"pipe", notRegularFile},
        {"folder", notRegularFile},
        {"folder-link/inner.txt", make_error_code(ZarnithError::badPath).default_error_condition()},
    };
    auto engine = engineFor(dir.path(), shortTiming(3, 1ms, 1ms));
    for (const auto& [name, error] : cases) {
        SCOPED_TRACE(name);
        TaskControl task(sharedWorkerPool().get_executor());
        const auto bytes = readStable(*engine, name, task);
        ASSERT_FALSE(bytes.ok());
        EXPECT_EQ(bytes.error(), error) << bytes.error().message();
    }
}

// The read happens through the file opened before the settle pause; whatever the names lead to by
// the end of it must still be that file, or the attempt is made again from the start.
TEST(ReadStableFileTest, WhatChangesUnderTheNameDuringThePauseIsNeverRead) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path& folder)> change;
        Result<std::string> expected;
    };
    const std::vector<Case> cases = {
        // A folder on the way swapped for a link to one outside: nothing there is read, now or later.
        {"folder swapped for a link",
         [](const auto& folder) {
             std::filesystem::rename(folder / "dir", folder / "dir-away");
             std::filesystem::create_directory_symlink(folder.parent_path() / "outside", folder / "dir");
         },
         Result<std::string>(ZarnithError::badPath)},
        // An editor's save: a new file renamed over the name is read, not the one it replaced.
        {"file replaced",
         [](const auto& folder) {
             writeFile(folder / "dir/x.txt.new", "saved again");
             std::filesystem::rename(folder / "dir/x.txt.new", folder / "dir/x.txt");
         },
         Result<std::string>(std::string("saved again"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::filesystem::path folder = dir / "sync";
        writeFile(folder / "dir/x.txt", "first");
        writeFile(dir / "outside/x.txt", "outside secret");
        SyncRuntime runtime;
        runtime.timing = shortTiming(3, 1ms, 1ms);
        runtime.fileSystem = testing::sharedFileSystemUnderTest();
        int pauses = 0;
        runtime.beforeSettlePause = [&](const std::string& rel) {
            EXPECT_EQ(rel, "dir/x.txt");
            if (++pauses == 1)
                c.change(folder);
        };
        auto engine = SyncClient::create(
            SyncConfig{folder.string(), "ws://127.0.0.1:1/", "test", "token"}, [](const std::string&) {}, [](bool) {},
            [] {}, runtime);
        TaskControl task(sharedWorkerPool().get_executor());
        const auto bytes = readStable(*engine, "dir/x.txt", task);
        ASSERT_EQ(bytes.ok(), c.expected.ok()) << (bytes ? *bytes : bytes.error().message());
        if (bytes)
            EXPECT_EQ(*bytes, *c.expected);
        else
            EXPECT_EQ(bytes.error(), c.expected.error());
        EXPECT_GE(pauses, 1);
    }
}

TEST(ReadStableFileTest, FindsTheFileInEitherSpelling) {
    TempDir dir;
    writeFile(dir / "cafe\u0301/r\u00e9sum\u00e9.txt", "accented");
    auto engine = engineFor(dir.path(), shortTiming(3, 1ms, 1ms));
    for (const std::string rel : {"caf\u00e9/re\u0301sume\u0301.txt", "cafe\u0301/r\u00e9sum\u00e9.txt"}) {
        SCOPED_TRACE(rel);
        TaskControl task(sharedWorkerPool().get_executor());
        const auto bytes = readStable(*engine, rel, task);
        ASSERT_TRUE(bytes.ok()) << bytes.error().message();
        EXPECT_EQ(*bytes, "accented");
    }
}

TEST(ReadStableFileTest, CancellationEndsThePausesAtOnce) {
    TempDir dir;
    writeFile(dir / "a.txt", "x");
    // Pauses long enough that an uncancelled read would outlast the wait below by far.
    auto engine = engineFor(dir.path(), shortTiming(8, 3600s, 3600s));
    for (const bool cancelFirst : {true, false}) {
        SCOPED_TRACE(cancelFirst ? "cancelled before" : "cancelled during the settle pause");
        TaskControl task(sharedWorkerPool().get_executor());
        if (cancelFirst)
            task.cancel();
        auto future = startStableRead(*engine, "a.txt", task);
        if (!cancelFirst) {
            future.wait_for(50ms);  // time to reach the settle pause; the outcome is the same if it has not
            task.cancel();
        }
        ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
        const auto bytes = future.get();
        ASSERT_FALSE(bytes.ok());
        EXPECT_EQ(bytes.error(), std::make_error_code(std::errc::operation_canceled));
    }
}

}  // namespace
}  // namespace zarnith
