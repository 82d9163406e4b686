// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "protocol/Base64.h"
#include "sync/SafeFs.h"
#include "sync/SyncClient.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TempDir.h"

namespace zarnith {
namespace {

namespace fs = std::filesystem;
using testing::entriesOf;
using testing::readFile;
using testing::writeFile;

constexpr std::int64_t serverTime = 1'700'000'000'123'456'768;  // a value mtimeNs can produce
constexpr char helloSha256[] = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

boost::json::object putMessage(std::string_view path, std::string_view content, std::int64_t mtime = serverTime) {
    return {{"type", "put"},
            {"path", path},
            {"mtime_ns", mtime},
            {"hash", SyncClient::sha256Hex(content)},
            {"data", Base64::encode(content)}};
}

boost::json::object deleteMessage(std::string_view path) { return {{"type", "delete"}, {"path", path}}; }

// Every item below `root` as found, links as links: type, content or link target, and time.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> items;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).string();
        const auto time = std::to_string(SyncClient::mtimeNs(entry.path()));
        if (entry.is_symlink())
            items[name] = "link to " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            items[name] = "directory " + time;
        else
            items[name] = "file " + readFile(entry.path()) + " " + time;
    }
    return items;
}

class ApplyTest : public ::testing::Test {
protected:
    ApplyTest() {
        fs::create_directories(folder);
        writeFile(outside / "secret.txt", "keep me");
        fs::create_directories(outside / "private");
        SyncRuntime runtime;
        runtime.now = [] { return clockNow; };
        runtime.fileSystem = files;
        engine = SyncClient::create(
            SyncConfig{folder.string(), "ws://127.0.0.1:9/ws", "test-device", ""},
            [this](const std::string& line) { lines.push_back(line); }, [](bool) {}, [] {}, runtime);
        outsideBefore = snapshot(outside);
    }

    void expectOutsideUntouched() { EXPECT_EQ(snapshot(outside), outsideBefore); }

    static inline const Clock::time_point clockNow = Clock::time_point(std::chrono::seconds(1'800'000'000));

    testing::TempDir temp;
    const fs::path folder = temp / "sync";
    const fs::path outside = temp / "outside";
    // Fails nothing until a test withholds permissions.
    std::shared_ptr<testing::FaultyFileSystem> files = std::make_shared<testing::FaultyFileSystem>();
    std::vector<std::string> lines;  // the engine logs on the caller's thread here
    std::shared_ptr<SyncClient> engine;
    std::map<std::string, std::string> outsideBefore;
};

TEST_F(ApplyTest, PutWritesTheFileThroughMissingFolders) {
    struct Case {
        std::string path;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"notes.txt", "hello"},
        {"empty.txt", ""},
        {"a/b/c/deep.txt", "three folders made on the way"},
        {"caf\u00e9/\u00fcber.bin", std::string("\0\xff\n binary", 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        lines.clear();
        ASSERT_FALSE(engine->applyPut(putMessage(c.path, c.content)));
        const fs::path file = folder / c.path;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(readFile(file), c.content);
        EXPECT_EQ(lines, std::vector<std::string>{"Received " + c.path});
        for (const std::string& name : entriesOf(file.parent_path()))
            EXPECT_EQ(name.find(".tmp."), std::string::npos) << "left behind: " << name;
        const auto state = engine->bookkeeping();
        EXPECT_EQ(state.knownManifest.at(c.path), serverTime);
        EXPECT_EQ(state.knownContentHashes.at(c.path), SyncClient::sha256Hex(c.content));
    }
}

TEST_F(ApplyTest, PutGivesTheFileTheServersTime) {
    // The time travels as seconds in a double, so it comes back within that precision; times
    // before 1970 keep their nanoseconds positive below a whole second further back.
    struct Case {
        std::int64_t mtime;
        std::int64_t seconds;
        long nanoseconds;
    };
    const std::vector<Case> cases = {
        {serverTime, 1'700'000'000, 123'456'768},
        {1'700'000'000'000'000'000, 1'700'000'000, 0},
        {0, 0, 0},
        {-1'500'000'000, -2, 500'000'000},
        {-250'000'000, -1, 750'000'000},
        {1'000'000'001, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mtime);
        const std::string path = "t" + std::to_string(c.mtime) + ".txt";
        ASSERT_FALSE(engine->applyPut(putMessage(path, "x", c.mtime)));
        struct stat status {};
        ASSERT_EQ(lstat((folder / path).c_str(), &status), 0);
        EXPECT_EQ(status.st_mtim.tv_sec, c.seconds);
        EXPECT_NEAR(static_cast<double>(status.st_mtim.tv_nsec), static_cast<double>(c.nanoseconds), 300.0);
        EXPECT_NEAR(static_cast<double>(SyncClient::mtimeNs(folder / path)), static_cast<double>(c.mtime), 300.0);
    }
}

TEST_F(ApplyTest, PutNoNewerThanTheLocalFileChangesNothing) {
    const fs::path file = folder / "a.txt";
    writeFile(file, "local");
    const std::int64_t local = SyncClient::mtimeNs(file);
    for (const std::int64_t mtime : {local, local - 1, local - 1'000'000'000}) {
        SCOPED_TRACE(mtime);
        ASSERT_FALSE(engine->applyPut(putMessage("a.txt", "server", mtime)));
        EXPECT_EQ(readFile(file), "local");
        EXPECT_EQ(SyncClient::mtimeNs(file), local);
        EXPECT_TRUE(lines.empty());
        EXPECT_TRUE(engine->bookkeeping().knownManifest.empty());
    }
}

// A known file edited here after it was last synchronised (while the connection was down) is
// work the server has not seen: a newer put or a delete from the server leaves it for the next
// scan to send. Unchanged since it was known, the file is replaced or removed as usual.
TEST_F(ApplyTest, LocalEditsNotYetSentSurviveServerPutsAndDeletes) {
    struct Case {
        std::string name;
        bool editedSinceKnown;
        bool isDelete;
    };
    const std::vector<Case> cases = {
        {"edited, put", true, false},
        {"edited, delete", true, true},
        {"unchanged, put", false, false},
        {"unchanged, delete", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder / "notes.txt";
        writeFile(file, "synchronised");
        SyncClient::Bookkeeping state;
        state.knownManifest = {{"notes.txt", SyncClient::mtimeNs(file) - (c.editedSinceKnown ? 1'000'000'000 : 0)}};
        engine->restoreBookkeeping(state);
        const std::int64_t localTime = SyncClient::mtimeNs(file);

        ASSERT_FALSE(c.isDelete
                         ? engine->applyDelete(deleteMessage("notes.txt"))
                         : engine->applyPut(putMessage("notes.txt", "from the server", localTime + 1'000'000'000)));
        if (c.editedSinceKnown) {
            EXPECT_EQ(readFile(file), "synchronised");
            EXPECT_EQ(engine->bookkeeping().knownManifest, state.knownManifest);
        } else if (c.isDelete) {
            EXPECT_FALSE(fs::exists(file));
        } else {
            EXPECT_EQ(readFile(file), "from the server");
        }
        fs::remove(file);
    }
}

TEST_F(ApplyTest, RepeatedPutOfTheSameTimeIsNotWrittenTwice) {
    ASSERT_FALSE(engine->applyPut(putMessage("a.txt", "one")));
    ASSERT_FALSE(engine->applyPut(putMessage("a.txt", "two")));
    EXPECT_EQ(readFile(folder / "a.txt"), "one");
    EXPECT_EQ(lines, std::vector<std::string>{"Received a.txt"});
}

TEST_F(ApplyTest, PutsThatAreRefused) {
    struct Case {
        std::string name;
        std::function<void(boost::json::object&)> change;
        std::string logLine;  // empty: none
        std::error_code error;
    };
    const std::string malformed = "Ignored malformed put message.";
    const std::vector<Case> cases = {
        {"path missing", [](auto& m) { m.erase("path"); }, malformed, {}},
        {"path a number", [](auto& m) { m["path"] = 7; }, malformed, {}},
        {"path ignored", [](auto& m) { m["path"] = "a/.DS_Store"; }, malformed, {}},
        {"temporary name", [](auto& m) { m["path"] = "a/notes.txt.tmp.77"; }, malformed, {}},
        {"ignored name before a dot", [](auto& m) { m["path"] = "a/.DS_Store/."; }, malformed, {}},
        {"ignored name in backslashes", [](auto& m) { m["path"] = "a\\.DS_Store\\."; }, malformed, {}},
        {"data missing", [](auto& m) { m.erase("data"); }, malformed, {}},
        {"data null", [](auto& m) { m["data"] = nullptr; }, malformed, {}},
        {"data in lines", [](auto& m) { m["data"] = "aGVs\nbG8="; }, malformed, {}},
        {"data not base64", [](auto& m) { m["data"] = "aGVs*G8="; }, malformed, {}},
        {"time as text", [](auto& m) { m["mtime_ns"] = "1700000000000000000"; }, "", ZarnithError::badMessage},
        {"time missing", [](auto& m) { m.erase("mtime_ns"); }, "", ZarnithError::badMessage},
        {"hash in capitals",
         [](auto& m) { m["hash"] = "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824"; },
         "Dropped a/hello.txt: hash mismatch.",
         {}},
        {"hash of other bytes",
         [](auto& m) { m["hash"] = SyncClient::sha256Hex("other"); },
         "Dropped a/hello.txt: hash mismatch.",
         {}},
        {"leaves the folder", [](auto& m) { m["path"] = "../outside/secret.txt"; }, "", ZarnithError::badPath},
        {"leaves it further down", [](auto& m) { m["path"] = "a/../../x"; }, "", ZarnithError::badPath},
        {"backslash traversal", [](auto& m) { m["path"] = "..\\x"; }, "", ZarnithError::badPath},
        {"only separators", [](auto& m) { m["path"] = "/"; }, malformed, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        boost::json::object message = putMessage("a/hello.txt", "hello");
        ASSERT_EQ(message["hash"].as_string(), helloSha256);
        c.change(message);
        EXPECT_EQ(engine->applyPut(message), c.error);
        EXPECT_EQ(lines, c.logLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logLine});
        EXPECT_TRUE(fs::is_empty(folder));
        EXPECT_TRUE(engine->bookkeeping().knownManifest.empty());
        expectOutsideUntouched();
    }
}

TEST_F(ApplyTest, PutWithoutATextHashIsWrittenUnchecked) {
    for (const boost::json::value& hash : {boost::json::value(12345), boost::json::value(nullptr)}) {
        SCOPED_TRACE(boost::json::serialize(hash));
        fs::remove_all(folder / "a.txt");
        lines.clear();
        boost::json::object message = putMessage("a.txt", "content");
        message["hash"] = hash;
        ASSERT_FALSE(engine->applyPut(message));
        EXPECT_EQ(readFile(folder / "a.txt"), "content");
        EXPECT_EQ(lines, std::vector<std::string>{"Received a.txt"});
    }
}

TEST_F(ApplyTest, PutDoesNotRecreateAVanishedSyncFolder) {
    fs::remove(folder);
    EXPECT_EQ(engine->applyPut(putMessage("a/b.txt", "x")), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(engine->bookkeeping().knownManifest.empty());
}

TEST_F(ApplyTest, PutForgetsOnlyItsOwnPendingVerification) {
    SyncClient::Bookkeeping state;
    state.pendingServerVerify = {{"docs/a.txt", 1}, {"docs", 2}, {"docs/a.txt.bak", 3}, {"docs/a.txt/x", 4}};
    state.knownManifest = {{"docs/a.txt", 1}};
    state.knownContentHashes = {{"docs/a.txt", SyncClient::sha256Hex("old")}};
    engine->restoreBookkeeping(state);

    ASSERT_FALSE(engine->applyPut(putMessage("docs/a.txt", "new")));
    const auto after = engine->bookkeeping();
    EXPECT_EQ(after.pendingServerVerify, (Manifest{{"docs", 2}, {"docs/a.txt.bak", 3}, {"docs/a.txt/x", 4}}));
    EXPECT_EQ(after.knownManifest, (Manifest{{"docs/a.txt", serverTime}}));
    EXPECT_EQ(after.knownContentHashes, (ContentHashes{{"docs/a.txt", SyncClient::sha256Hex("new")}}));
    EXPECT_TRUE(after.recentRemoteDeletes.empty());
}

TEST_F(ApplyTest, PutNamesTheKeyInAnyCanonicalSpelling) {
    SyncClient::Bookkeeping state;
    state.pendingServerVerify = {{"caf\u00e9.txt", 1}};  // precomposed
    engine->restoreBookkeeping(state);
    ASSERT_FALSE(engine->applyPut(putMessage("cafe\u0301.txt", "x")));  // decomposed
    const auto after = engine->bookkeeping();
    EXPECT_TRUE(after.pendingServerVerify.empty());
    EXPECT_EQ(after.knownManifest.count("caf\u00e9.txt"), 1u);
    EXPECT_EQ(lines, std::vector<std::string>{"Received cafe\u0301.txt"});
}

// The disk holds each name in one spelling; the server may send the other. Either way the one
// entry there is what a put replaces (or, when it is newer, leaves alone) and what a delete removes.
TEST_F(ApplyTest, PutsAndDeletesFindTheEntryInAnyCanonicalSpelling) {
    const std::string composed = "caf\u00e9/r\u00e9sum\u00e9.txt";
    const std::string decomposed = "cafe\u0301/re\u0301sume\u0301.txt";
    const std::string mixed = "caf\u00e9/re\u0301sum\u00e9.txt";
    struct Case {
        std::string onDisk;
        std::string sent;
    };
    // The mixed spelling is neither form, so only a listing of its folder finds it.
    const std::vector<Case> cases = {{composed, decomposed}, {decomposed, composed}, {mixed, composed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.onDisk + " sent as " + c.sent);
        fs::remove_all(folder);
        fs::create_directories(folder);
        lines.clear();
        const fs::path file = folder / c.onDisk;
        writeFile(file, "local");
        const std::int64_t local = SyncClient::mtimeNs(file);

        ASSERT_FALSE(engine->applyPut(putMessage(c.sent, "older", local - 1'000'000'000)));
        EXPECT_EQ(readFile(file), "local");
        ASSERT_FALSE(engine->applyPut(putMessage(c.sent, "newer", local + 1'000'000'000)));
        EXPECT_EQ(readFile(file), "newer");
        EXPECT_EQ(entriesOf(folder), std::vector<std::string>{fs::path(c.onDisk).begin()->string()});
        EXPECT_EQ(entriesOf(file.parent_path()), std::vector<std::string>{file.filename().string()});

        ASSERT_FALSE(engine->applyDelete(deleteMessage(c.sent)));
        EXPECT_TRUE(fs::is_empty(folder)) << "the file and its emptied folder are gone";
        EXPECT_TRUE(engine->bookkeeping().knownManifest.empty());
        EXPECT_EQ(lines, (std::vector<std::string>{"Received " + c.sent, "Deleted remote " + c.sent}));
    }
}

// Two entries that spell one name: acting on either could destroy what the other holds, so neither
// is written or removed, and the delete keeps its keys for when one has been renamed.
TEST_F(ApplyTest, NameSpelledTwiceOnDiskIsNeitherWrittenNorDeleted) {
    writeFile(folder / "caf\u00e9.txt", "composed");
    writeFile(folder / "cafe\u0301.txt", "decomposed");
    writeFile(folder / "d\u00e9j\u00e0" / "a.txt", "a");
    fs::create_directories(folder / "de\u0301ja\u0300");
    const auto before = snapshot(folder);
    const std::error_code twoSpellings = SafeFs::SpellingError::twoSpellings;
    for (const std::string path :
         {"caf\u00e9.txt", "cafe\u0301.txt", "d\u00e9j\u00e0/a.txt", "de\u0301ja\u0300/new.txt"}) {
        SCOPED_TRACE(path);
        lines.clear();
        SyncClient::Bookkeeping state;
        state.knownManifest = {{path, 1}};
        engine->restoreBookkeeping(state);
        EXPECT_EQ(engine->applyPut(putMessage(path, "from the server", 4'000'000'000'000'000'000)), twoSpellings);
        ASSERT_FALSE(engine->applyDelete(deleteMessage(path)));
        EXPECT_EQ(lines, std::vector<std::string>{"Remote delete failed " + path + ": " +
                                                  "Two items in one folder have this name in different Unicode "
                                                  "spellings; rename one of them."});
        EXPECT_EQ(engine->bookkeeping().knownManifest, state.knownManifest);
        EXPECT_EQ(snapshot(folder), before);
    }
}

TEST_F(ApplyTest, PutReplacesTheFileInOneRename) {
    // A hard link to the old file keeps the old content: the new file is a new inode renamed over
    // the name, not the old one truncated and rewritten in place.
    const fs::path file = folder / "a.txt";
    writeFile(file, "old");
    fs::create_hard_link(file, temp / "old-link");
    ASSERT_FALSE(engine->applyPut(putMessage("a.txt", "new", SyncClient::mtimeNs(file) + 1'000'000'000)));
    EXPECT_EQ(readFile(file), "new");
    EXPECT_EQ(readFile(temp / "old-link"), "old");
    EXPECT_EQ(entriesOf(folder), std::vector<std::string>{"a.txt"});
}

TEST_F(ApplyTest, ReaderNeverFindsTheFileMissingWhileItIsReplaced) {
    const fs::path file = folder / "a.txt";
    ASSERT_FALSE(engine->applyPut(putMessage("a.txt", "version 0", 1'000'000'000)));
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::atomic<int> looks{0};
    std::thread reader([&] {
        struct stat status {};
        while (!done.load()) {
            if (lstat(file.c_str(), &status) != 0)
                ++missing;
            ++looks;
        }
    });
    for (int version = 1; version <= 200; ++version)
        ASSERT_FALSE(engine->applyPut(putMessage("a.txt", "version " + std::to_string(version),
                                                 1'000'000'000 + std::int64_t{version} * 1'000'000'000)));
    done = true;
    reader.join();
    EXPECT_EQ(missing.load(), 0) << "of " << looks.load() << " looks";
    EXPECT_EQ(readFile(file), "version 200");
}

TEST_F(ApplyTest, PutOntoADirectory) {
    // An empty directory holds nothing to lose and makes way; one with content stays, the put fails
    // and its temporary file is gone again.
    fs::create_directories(folder / "empty");
    fs::create_directories(folder / "full");
    writeFile(folder / "full" / "inside.txt", "local work");
    const std::int64_t newer = SyncClient::mtimeNs(folder / "full") + 1'000'000'000;

    ASSERT_FALSE(engine->applyPut(putMessage("empty", "file now", newer)));
    EXPECT_EQ(readFile(folder / "empty"), "file now");

    EXPECT_EQ(engine->applyPut(putMessage("full", "file now", newer)), std::errc::is_a_directory);
    EXPECT_EQ(readFile(folder / "full" / "inside.txt"), "local work");
    EXPECT_EQ(entriesOf(folder), (std::vector<std::string>{"empty", "full"}));
    EXPECT_FALSE(engine->bookkeeping().knownManifest.contains("full"));
}

TEST_F(ApplyTest, PutNeverWritesThroughALinkOnTheWay) {
    fs::create_directory_symlink(outside, folder / "link");
    fs::create_directories(folder / "a");
    fs::create_directory_symlink(outside, folder / "a" / "link");
    fs::create_directories(folder / "real");
    fs::create_directory_symlink(folder / "real", folder / "inner-link");
    for (const std::string path : {"link/secret.txt", "link/new.txt", "link/private/new.txt",
                                   "link/made/on/the/way.txt", "a/link/new.txt", "inner-link/x.txt", "link\\new.txt"}) {
        SCOPED_TRACE(path);
        lines.clear();
        EXPECT_EQ(engine->applyPut(putMessage(path, "from the server", 4'000'000'000'000'000'000)),
                  ZarnithError::badPath);
        EXPECT_TRUE(lines.empty());
        expectOutsideUntouched();
    }
    EXPECT_TRUE(fs::is_empty(folder / "real"));
    EXPECT_TRUE(engine->bookkeeping().knownManifest.empty());
}

TEST_F(ApplyTest, RefusedPathsReadAsFailuresNamingCodeZero) {
    // The caller logs "Ignored bad server message: " only for an error that tests as one.
    fs::create_directory_symlink(outside, folder / "link");
    for (const std::error_code error :
         {engine->applyPut(putMessage("../x", "x")), engine->applyPut(putMessage("link/x", "x")),
          engine->applyDelete(deleteMessage("../x")), engine->applyDelete(deleteMessage("link/x"))}) {
        EXPECT_TRUE(error);
        EXPECT_NE(describe(error).find("zarnith.ZarnithError error 0."), std::string::npos) << describe(error);
    }
    EXPECT_TRUE(lines.empty());
}

TEST_F(ApplyTest, PutOntoALinkReplacesTheLinkNotItsTarget) {
    fs::create_symlink(outside / "secret.txt", folder / "file-link");
    fs::create_symlink(outside / "nowhere.txt", folder / "dangling");
    for (const std::string path : {"file-link", "dangling"}) {
        SCOPED_TRACE(path);
        ASSERT_FALSE(engine->applyPut(putMessage(path, "from the server", 4'000'000'000'000'000'000)));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / path)));
        EXPECT_EQ(readFile(folder / path), "from the server");
        expectOutsideUntouched();
    }
}

TEST_F(ApplyTest, DeleteOfAFolderForgetsEverythingBelowIt) {
    // "/docs/" and "docs" cover the same keys; the mark of the remote delete keeps the text as sent.
    for (const std::string path : {"docs", "/docs/"}) {
        SCOPED_TRACE(path);
        lines.clear();
        writeFile(folder / "docs" / "a.txt", "a");
        writeFile(folder / "docs" / "sub" / "b.txt", "b");
        writeFile(folder / "docs2" / "c.txt", "c");
        SyncClient::Bookkeeping state;
        const std::string hash = SyncClient::sha256Hex("known");
        for (const char* key : {"docs", "docs/a.txt", "docs/sub/b.txt", "docs2/c.txt", "docs.txt"}) {
            state.knownManifest[key] = 1;
            state.knownContentHashes[key] = hash;
            state.pendingServerVerify[key] = 2;
        }
        engine->restoreBookkeeping(state);

        ASSERT_FALSE(engine->applyDelete(deleteMessage(path)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "docs")));
        EXPECT_EQ(readFile(folder / "docs2" / "c.txt"), "c");
        EXPECT_EQ(lines, std::vector<std::string>{"Deleted remote " + path});
        const auto after = engine->bookkeeping();
        EXPECT_EQ(after.knownManifest, (Manifest{{"docs2/c.txt", 1}, {"docs.txt", 1}}));
        EXPECT_EQ(after.knownContentHashes, (ContentHashes{{"docs2/c.txt", hash}, {"docs.txt", hash}}));
        EXPECT_EQ(after.pendingServerVerify, (Manifest{{"docs2/c.txt", 2}, {"docs.txt", 2}}));
        ASSERT_EQ(after.recentRemoteDeletes.size(), 1u);
        EXPECT_EQ(after.recentRemoteDeletes.begin()->first, path);
        EXPECT_EQ(after.recentRemoteDeletes.begin()->second, clockNow + engine->runtime().timing.remoteDeleteLifetime);
    }
}

TEST_F(ApplyTest, DeleteOfAMissingPathStillForgetsAndCleansUp) {
    fs::create_directories(folder / "a");
    SyncClient::Bookkeeping state;
    state.knownManifest = {{"a/b", 1}, {"a/b/c", 1}, {"a/bc", 1}};
    engine->restoreBookkeeping(state);
    ASSERT_FALSE(engine->applyDelete(deleteMessage("a/b")));
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(fs::exists(folder / "a"));
    EXPECT_TRUE(fs::is_directory(folder));  // the sync folder itself stays, empty as it is
    const auto after = engine->bookkeeping();
    EXPECT_EQ(after.knownManifest, (Manifest{{"a/bc", 1}}));
    EXPECT_TRUE(after.recentRemoteDeletes.contains("a/b"));
}

TEST_F(ApplyTest, EmptyParentsGoUpToTheFirstFolderWithAnyEntry) {
    writeFile(folder / "x" / "y" / "z" / "f.txt", "f");
    writeFile(folder / "x" / ".hidden", "");
    writeFile(folder / "a" / "b" / "c", "c");
    writeFile(folder / "a" / "b" / ".DS_Store", "");
    ASSERT_FALSE(engine->applyDelete(deleteMessage("x/y/z/f.txt")));
    ASSERT_FALSE(engine->applyDelete(deleteMessage("a/b/c")));
    EXPECT_EQ(entriesOf(folder / "x"), std::vector<std::string>{".hidden"});
    EXPECT_EQ(entriesOf(folder / "a" / "b"), std::vector<std::string>{".DS_Store"});
    EXPECT_EQ(lines, (std::vector<std::string>{"Deleted remote x/y/z/f.txt", "Deleted remote a/b/c"}));

    ASSERT_FALSE(engine->applyDelete(deleteMessage("only.txt")));
    writeFile(folder / "last.txt", "");
    ASSERT_FALSE(engine->applyDelete(deleteMessage("last.txt")));
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(ApplyTest, DeleteWithBackslashesRemovesTheFileButForgetsOnlyTheTextAsSent) {
    writeFile(folder / "a" / "b.txt", "b");
    writeFile(folder / "a" / "keep.txt", "k");
    SyncClient::Bookkeeping state;
    state.knownManifest = {{"a/b.txt", 1}};
    engine->restoreBookkeeping(state);
    ASSERT_FALSE(engine->applyDelete(deleteMessage("a\\b.txt")));
    EXPECT_FALSE(fs::exists(folder / "a" / "b.txt"));
    EXPECT_EQ(lines, std::vector<std::string>{"Deleted remote a\\b.txt"});
    EXPECT_EQ(engine->bookkeeping().knownManifest, (Manifest{{"a/b.txt", 1}}));
}

TEST_F(ApplyTest, DeletesThatAreRefused) {
    writeFile(folder / "a" / ".DS_Store", "");
    fs::create_directory_symlink(outside, folder / "link");
    fs::create_directories(folder / "real");
    fs::create_directory_symlink(folder / "real", folder / "inner-link");
    writeFile(folder / "real" / "f.txt", "f");
    const auto folderBefore = snapshot(folder);
    struct Case {
        boost::json::object message;
        std::string logLine;
        std::error_code error;
    };
    const std::string malformed = "Ignored malformed delete message.";
    const std::vector<Case> cases = {
        {{{"type", "delete"}}, malformed, {}},
        {{{"type", "delete"}, {"path", 5}}, malformed, {}},
        {deleteMessage("a/.DS_Store"), malformed, {}},
        {deleteMessage("a/.DS_Store/."), malformed, {}},
        {deleteMessage(""), malformed, {}},
        {deleteMessage("../outside/secret.txt"), "", ZarnithError::badPath},
        {deleteMessage("a/../../outside"), "", ZarnithError::badPath},
        {deleteMessage(".."), "", ZarnithError::badPath},
        {deleteMessage("."), "", ZarnithError::badPath},
        {deleteMessage("link/secret.txt"), "", ZarnithError::badPath},
        {deleteMessage("link/private"), "", ZarnithError::badPath},
        {deleteMessage("link/missing/x"), "", ZarnithError::badPath},
        {deleteMessage("inner-link/f.txt"), "", ZarnithError::badPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(boost::json::serialize(c.message));
        lines.clear();
        EXPECT_EQ(engine->applyDelete(c.message), c.error);
        EXPECT_EQ(lines, c.logLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logLine});
        EXPECT_TRUE(engine->bookkeeping().recentRemoteDeletes.empty());
        EXPECT_EQ(snapshot(folder), folderBefore);
        expectOutsideUntouched();
    }
}

TEST_F(ApplyTest, DeleteOfALinkRemovesTheLinkOnly) {
    fs::create_directory_symlink(outside, folder / "dir-link");
    fs::create_symlink(outside / "secret.txt", folder / "file-link");
    writeFile(folder / "docs" / "a.txt", "a");
    fs::create_directory_symlink(outside, folder / "docs" / "escape");
    fs::create_directory_symlink(outside / "private", folder / "docs" / "deeper");
    for (const std::string path : {"dir-link", "file-link", "docs"}) {
        SCOPED_TRACE(path);
        lines.clear();
        ASSERT_FALSE(engine->applyDelete(deleteMessage(path)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / path)));
        EXPECT_EQ(lines, std::vector<std::string>{"Deleted remote " + path});
        expectOutsideUntouched();
    }
}

TEST_F(ApplyTest, FailedDeleteKeepsTheKeysAndReportsWhy) {
    // A name longer than the file system allows: the path check passes, the removal cannot.
    const std::string path = "docs/" + std::string(300, 'x');
    fs::create_directories(folder / "docs");
    SyncClient::Bookkeeping state;
    state.knownManifest = {{path, 1}};
    engine->restoreBookkeeping(state);
    ASSERT_FALSE(engine->applyDelete(deleteMessage(path)));
    EXPECT_EQ(lines, std::vector<std::string>{"Remote delete failed " + path + ": File name too long"});
    const auto after = engine->bookkeeping();
    EXPECT_EQ(after.knownManifest, state.knownManifest);
    EXPECT_TRUE(after.recentRemoteDeletes.contains(path));
    EXPECT_TRUE(fs::is_directory(folder / "docs"));
}

TEST_F(ApplyTest, DeleteThatThePermissionsForbidIsReported) {
    writeFile(folder / "locked" / "f.txt", "f");
    files->withhold(folder / "locked", 0500);
    ASSERT_FALSE(engine->applyDelete(deleteMessage("locked/f.txt")));
    EXPECT_EQ(lines, std::vector<std::string>{"Remote delete failed locked/f.txt: Permission denied"});
    EXPECT_EQ(readFile(folder / "locked" / "f.txt"), "f");
    EXPECT_TRUE(engine->bookkeeping().recentRemoteDeletes.contains("locked/f.txt"));
}

}  // namespace
}  // namespace zarnith
