// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include "protocol/Base64.h"
#include "protocol/Messages.h"
#include "sync/ReadError.h"
#include "sync/SyncClient.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/SocketEngine.h"
#include "tests/support/SyncClientProbe.h"
#include "tests/support/TempDir.h"

namespace zarnith {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using namespace std::chrono_literals;

SyncRuntime runtimeWith(SyncTiming timing = {}) {
    SyncRuntime runtime = testing::SocketEngine::quietRuntime();
    runtime.timing.stableReadAttempts = timing.stableReadAttempts;
    runtime.timing.stableReadSettle = timing.stableReadSettle;
    runtime.timing.stableReadRetry = timing.stableReadRetry;
    return runtime;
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

// The start hashes every file it lists, on the pool.
TEST(ContentHashCacheTest, HashesEveryReadableFileAtStart) {
    testing::SocketEngine engine(runtimeWith());
    const std::filesystem::path folder = engine.syncFolder();
    ContentHashes expected;
    // Enough files of different sizes that every worker gets some, one larger than a read.
    for (int i = 0; i < 40; ++i) {
        const std::string relative = "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin";
        const std::string content(static_cast<std::size_t>(i) * 997 + (i == 7 ? 3'000'000 : 0),
                                  static_cast<char>('a' + i % 26));
        writeFile(folder / relative, content);
        expected.emplace(relative, SyncClient::sha256Hex(content));
    }
    const std::string decomposed = "cafe\u0301.txt";
    writeFile(folder / decomposed, "accent");
    expected.emplace(decomposed, SyncClient::sha256Hex("accent"));
    // Not listed, so not hashed: a link, a folder, a pipe, a file reached through a linked folder.
    std::filesystem::create_symlink(folder / "d0/f0.bin", folder / "link.bin");
    std::filesystem::create_directory_symlink(folder / "d1", folder / "linked-folder");
    ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);

    ASSERT_TRUE(engine.start());
    const ContentHashes hashes = engine.client().bookkeeping().knownContentHashes;
    EXPECT_EQ(hashes, expected);
    ASSERT_TRUE(hashes.contains(decomposed));
    EXPECT_EQ(hashes.find("caf\u00e9.txt")->first, decomposed);
}

// Keys that no listing of the folder yields: a file gone since it was listed, paths the resolver
// refuses, what is no regular file. A listing cannot be made to name them, so the hashing is
// handed them directly.
TEST(ContentHashCacheTest, LeavesOutWhatItCannotReadAsAFileOfTheFolder) {
    TempDir dir;
    Manifest manifest;
    ContentHashes expected;
    writeFile(dir / "d0/f0.bin", "f0");
    writeFile(dir / "d1/f1.bin", "f1");
    manifest.emplace("d0/f0.bin", 0);
    expected.emplace("d0/f0.bin", SyncClient::sha256Hex("f0"));
    // A key in the other spelling finds the file all the same.
    writeFile(dir / "na\u00efve.txt", "composed on disk");
    manifest.emplace("nai\u0308ve.txt", 0);
    expected.emplace("nai\u0308ve.txt", SyncClient::sha256Hex("composed on disk"));

    writeFile(dir.path().parent_path() / (dir.path().filename().string() + "-outside.txt"), "outside");
    std::filesystem::create_symlink(dir / "d0/f0.bin", dir / "link.bin");
    std::filesystem::create_directory_symlink(dir / "d1", dir / "linked-folder");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    for (const std::string& relative :
         std::vector<std::string>{"gone.txt", "../x", ".", "", "link.bin", "d0", "pipe", "linked-folder/f1.bin",
                                  "../" + dir.path().filename().string() + "-outside.txt"})
        manifest.emplace(relative, 0);

    SyncRuntime runtime;
    runtime.fileSystem = testing::sharedFileSystemUnderTest();
    auto engine = SyncClient::create(
        SyncConfig{dir.path().string(), "ws://127.0.0.1:1/", "test", "token"}, [](const std::string&) {}, [](bool) {},
        [] {}, runtime);
    const ContentHashes hashes = SyncClientProbe(*engine).buildContentHashCache(manifest);
    std::filesystem::remove(dir.path().parent_path() / (dir.path().filename().string() + "-outside.txt"));

    EXPECT_EQ(hashes, expected);
    EXPECT_TRUE(SyncClientProbe(*engine).buildContentHashCache({}).empty());
}

// What a stable read of one file gave, as the server meets it: asked for the file, the engine
// sends it as the read found it, or logs why not.
struct Sent {
    std::optional<std::string> bytes;
    std::vector<std::string> lines;  // logged meanwhile
};

Sent requestFile(testing::SocketEngine& engine, const std::string& rel) {
    const std::size_t before = engine.socket().sent().size();
    Sent outcome;
    outcome.lines = engine.push(Messages::request({rel}));
    const std::vector<std::string> sent = engine.socket().sent();
    if (sent.size() > before) {
        EXPECT_EQ(sent.size(), before + 1);
        const boost::json::value put = boost::json::parse(sent.back());
        outcome.bytes = Base64::decode(put.at("data").as_string()).value_or("(not base64)");
        EXPECT_EQ(put.at("hash").as_string(), SyncClient::sha256Hex(*outcome.bytes));
    }
    return outcome;
}

// The line that says why `rel` was not sent, for `error`.
std::vector<std::string> sendFailed(const std::string& rel, std::error_code error) {
    return {"Send failed for " + rel + ": " + describe(error)};
}

SyncTiming shortTiming(int attempts, std::chrono::milliseconds settle, std::chrono::milliseconds retry) {
    SyncTiming timing;
    timing.stableReadAttempts = attempts;
    timing.stableReadSettle = settle;
    timing.stableReadRetry = retry;
    return timing;
}

TEST(ReadStableFileTest, ReturnsAFileThatHoldsStill) {
    testing::SocketEngine engine(runtimeWith(shortTiming(8, 10ms, 10ms)));
    ASSERT_TRUE(engine.start());
    writeFile(engine.syncFolder() / "a.txt", "settled content");
    const Sent sent = requestFile(engine, "a.txt");
    EXPECT_EQ(sent.bytes, "settled content");
    EXPECT_EQ(sent.lines, std::vector<std::string>{"Sent a.txt"});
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
    testing::SocketEngine engine(runtimeWith(shortTiming(4, 40ms, 10ms)));
    ASSERT_TRUE(engine.start());
    writeFile(engine.syncFolder() / "growing.log", "");
    Writer writer(engine.syncFolder() / "growing.log", "line\n");
    const Sent sent = requestFile(engine, "growing.log");
    EXPECT_FALSE(sent.bytes);
    EXPECT_EQ(sent.lines, sendFailed("growing.log", ReadError::keptChanging));
    EXPECT_FALSE(describe(ReadError::keptChanging).empty());
}

TEST(ReadStableFileTest, ReturnsAFileOnceItSettles) {
    testing::SocketEngine engine(runtimeWith(shortTiming(100, 30ms, 10ms)));
    ASSERT_TRUE(engine.start());
    const std::filesystem::path file = engine.syncFolder() / "growing.log";
    writeFile(file, "");
    const std::string chunk = "0123456789abcdef";
    Writer writer(file, chunk, 40);
    const Sent sent = requestFile(engine, "growing.log");
    ASSERT_TRUE(sent.bytes) << ::testing::PrintToString(sent.lines);
    // On a loaded machine the writer may stall long enough to look settled: then the bytes are
    // a whole number of chunks, never a torn one.
    EXPECT_EQ(sent.bytes->size() % chunk.size(), 0u);
    EXPECT_EQ(*sent.bytes, readFile(file).substr(0, sent.bytes->size()));
    if (writer.done) {
        EXPECT_EQ(sent.bytes->size(), 40 * chunk.size());
    }
}

// A regular file when asked for, something else by the time it is read: each attempt meets it,
// and the last attempt's error is what is reported.
TEST(ReadStableFileTest, ReportsThePlatformErrorOfTheLastAttempt) {
    struct Case {
        std::string name;
        std::string rel;
        std::function<void(const std::filesystem::path& folder)> change;
        std::error_code error;
    };
    const std::vector<Case> cases = {
        {"removed", "x.txt", [](const auto& folder) { std::filesystem::remove(folder / "x.txt"); },
         make_error_code(std::errc::no_such_file_or_directory)},
        // A link is never read through, and a pipe never waited on.
        {"a link", "x.txt",
         [](const auto& folder) {
             std::filesystem::remove(folder / "x.txt");
             std::filesystem::create_symlink("target.txt", folder / "x.txt");
         },
         make_error_code(std::errc::too_many_symbolic_link_levels)},
        {"a pipe", "x.txt",
         [](const auto& folder) {
             std::filesystem::remove(folder / "x.txt");
             ASSERT_EQ(mkfifo((folder / "x.txt").c_str(), 0600), 0);
         },
         ReadError::notRegularFile},
        {"a folder", "x.txt",
         [](const auto& folder) {
             std::filesystem::remove(folder / "x.txt");
             std::filesystem::create_directories(folder / "x.txt");
         },
         ReadError::notRegularFile},
        {"a link on the way", "dir/inner.txt",
         [](const auto& folder) {
             std::filesystem::rename(folder / "dir", folder / "dir-away");
             std::filesystem::create_directory_symlink(folder / "dir-away", folder / "dir");
         },
         ZarnithError::badPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncRuntime runtime = runtimeWith(shortTiming(3, 1ms, 1ms));
        std::filesystem::path folder;
        bool changed = false;
        runtime.beforeSettlePause = [&](const std::string& rel) {
            EXPECT_EQ(rel, c.rel);
            if (!std::exchange(changed, true))
                c.change(folder);
        };
        testing::SocketEngine engine(runtime);
        folder = engine.syncFolder();
        ASSERT_TRUE(engine.start());
        writeFile(folder / "target.txt", "x");
        writeFile(folder / c.rel, "x");
        const Sent sent = requestFile(engine, c.rel);
        EXPECT_FALSE(sent.bytes);
        EXPECT_EQ(sent.lines, sendFailed(c.rel, c.error));
        EXPECT_TRUE(changed);
    }
}

// What is no regular file below the folder is never read when the server asks for it; a file that
// is not there is not sent, and nothing is said of it.
TEST(ReadStableFileTest, ARequestForWhatIsNoFileOfTheFolderSendsNothing) {
    testing::SocketEngine engine(runtimeWith(shortTiming(3, 1ms, 1ms)));
    const std::filesystem::path folder = engine.syncFolder();
    ASSERT_TRUE(engine.start());
    writeFile(folder / "target.txt", "x");
    std::filesystem::create_symlink("target.txt", folder / "link.txt");
    writeFile(folder / "folder/inner.txt", "inner");
    std::filesystem::create_directory_symlink(folder / "folder", folder / "folder-link");
    ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"missing.txt", {}},
        {"link.txt", sendFailed("link.txt", ReadError::notRegularFile)},
        {"pipe", sendFailed("pipe", ReadError::notRegularFile)},
        {"folder", sendFailed("folder", ReadError::notRegularFile)},
        {"folder-link/inner.txt", sendFailed("folder-link/inner.txt", ZarnithError::badPath)},
    };
    for (const auto& [name, lines] : cases) {
        SCOPED_TRACE(name);
        const Sent sent = requestFile(engine, name);
        EXPECT_FALSE(sent.bytes);
        EXPECT_EQ(sent.lines, lines);
    }
}

// The read happens through the file opened before the settle pause; whatever the names lead to by
// the end of it must still be that file, or the attempt is made again from the start.
TEST(ReadStableFileTest, WhatChangesUnderTheNameDuringThePauseIsNeverRead) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path& folder)> change;
        Sent expected;
    };
    const std::vector<Case> cases = {
        // A folder on the way swapped for a link to one outside: nothing there is read, now or later.
        {"folder swapped for a link",
         [](const auto& folder) {
             std::filesystem::rename(folder / "dir", folder / "dir-away");
             std::filesystem::create_directory_symlink(folder.parent_path() / "outside", folder / "dir");
         },
         {std::nullopt, sendFailed("dir/x.txt", ZarnithError::badPath)}},
        // An editor's save: a new file renamed over the name is read, not the one it replaced.
        {"file replaced",
         [](const auto& folder) {
             writeFile(folder / "dir/x.txt.new", "saved again");
             std::filesystem::rename(folder / "dir/x.txt.new", folder / "dir/x.txt");
         },
         {"saved again", {"Sent dir/x.txt"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncRuntime runtime = runtimeWith(shortTiming(3, 1ms, 1ms));
        std::filesystem::path folder;
        int pauses = 0;
        runtime.beforeSettlePause = [&](const std::string& rel) {
            EXPECT_EQ(rel, "dir/x.txt");
            if (++pauses == 1)
                c.change(folder);
        };
        testing::SocketEngine engine(runtime);
        folder = engine.syncFolder();
        ASSERT_TRUE(engine.start());
        writeFile(folder / "dir/x.txt", "first");
        writeFile(folder.parent_path() / "outside/x.txt", "outside secret");
        const Sent sent = requestFile(engine, "dir/x.txt");
        EXPECT_EQ(sent.bytes, c.expected.bytes);
        EXPECT_EQ(sent.lines, c.expected.lines);
        EXPECT_GE(pauses, 1);
    }
}

TEST(ReadStableFileTest, FindsTheFileInEitherSpelling) {
    testing::SocketEngine engine(runtimeWith(shortTiming(3, 1ms, 1ms)));
    ASSERT_TRUE(engine.start());
    writeFile(engine.syncFolder() / "cafe\u0301/r\u00e9sum\u00e9.txt", "accented");
    for (const std::string rel : {"caf\u00e9/re\u0301sume\u0301.txt", "cafe\u0301/r\u00e9sum\u00e9.txt"}) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(requestFile(engine, rel).bytes, "accented");
    }
}

// A stop ends a read waiting out its settle pause at once, and nothing is sent.
TEST(ReadStableFileTest, AStopEndsThePausesAtOnce) {
    // Pauses long enough that an uncancelled read would outlast the wait below by far.
    SyncRuntime runtime = runtimeWith(shortTiming(8, 3600s, 3600s));
    std::promise<void> pausing;
    runtime.beforeSettlePause = [&pausing](const std::string&) { pausing.set_value(); };
    testing::SocketEngine engine(runtime);
    ASSERT_TRUE(engine.start());
    writeFile(engine.syncFolder() / "a.txt", "x");
    engine.socket().push(Messages::request({"a.txt"}));
    ASSERT_EQ(pausing.get_future().wait_for(60s), std::future_status::ready);
    engine.client().stop();
    EXPECT_TRUE(engine.harness.releaseEngine(60s)) << "a task still waits";
    EXPECT_EQ(engine.sockets.latest()->sent().size(), 1u) << "only the greeting";
}

}  // namespace
}  // namespace zarnith
