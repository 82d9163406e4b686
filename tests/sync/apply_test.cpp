// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "protocol/Base64.h"
#include "sync/SafeFs.h"
#include "sync/SyncClient.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/SocketEngine.h"
#include "tests/support/TempDir.h"

namespace zarnith {
namespace {

namespace fs = std::filesystem;
using testing::entriesOf;
using testing::readFile;
using testing::writeFile;

// The default mtime of serverPut. The time test expects its nanoseconds back within 300 ns.
constexpr std::int64_t serverTime = 1'700'000'000'123'456'768;  // a value mtimeNs can produce
// A put with this time wins over any local file by time alone, so only the engine's other rules
// can refuse it.
constexpr std::int64_t later = 4'000'000'000'000'000'000;       // newer than any file written here
// The assertion in PutsThatAreRefused checks that serverPut's hash for "hello" equals this text.
// Its capital-letter form then shows the hash comparison is case-sensitive.
constexpr char helloSha256[] = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// A valid put that the tests then change one field at a time. The hash and the data are both
// derived from content, so they agree unless a test alters one.
boost::json::object serverPut(std::string_view path, std::string_view content, std::int64_t mtime = serverTime) {
    return {{"type", "put"},
            {"path", path},
            {"mtime_ns", mtime},
            {"hash", SyncClient::sha256Hex(content)},
            {"data", Base64::encode(content)}};
}

boost::json::object serverDelete(std::string_view path) { return {{"type", "delete"}, {"path", path}}; }

// The server asks for files it lacks: each is sent, and then waits for the server to list it.
boost::json::object serverRequest(std::initializer_list<std::string_view> paths) {
    // Each path becomes one element of the "paths" array, in the order given.
    boost::json::array list;
    for (const std::string_view path : paths)
        list.emplace_back(path);
    return {{"type", "request"}, {"paths", std::move(list)}};
}

using Lines = std::vector<std::string>;

// What the engine logs of a message whose handling failed with `error`.
Lines failure(std::error_code error) { return {"Ignored bad server message: " + describe(error)}; }

// An edit made while no scan runs: the file's time moves on and the engine has not seen it.
void touch(const fs::path& file, std::int64_t mtime) {
    // Splits nanoseconds into whole seconds and a remainder; for example 1'000'000'001 gives {1,
    // 1}. Access and modification times are set alike, and AT_SYMLINK_NOFOLLOW changes a link
    // itself, not its target.
    const struct timespec time = {mtime / 1'000'000'000, mtime % 1'000'000'000};
    const struct timespec times[2] = {time, time};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Every item below `root` as found, links as links: type, content or link target, and time.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> items;
    // The iterator does not descend through directory links by default, so a link is recorded as
    // its target text and nothing behind it is listed.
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

// A started engine on a connection held in memory: each test pushes what the server says and
// looks at the folder, the log and the bookkeeping once the engine has handled it. Files written
// before start() are known to the engine as they are; files written after it are not.
class ApplyTest : public ::testing::Test {
protected:
    ApplyTest() {
        writeFile(outside / "secret.txt", "keep me");
        fs::create_directories(outside / "private");
        // Recorded before any test acts. Outside lies in the harness next to the sync folder, and
        // every refusal below must leave it exactly as it was.
        outsideBefore = snapshot(outside);
    }

    SyncRuntime runtime() const {
        SyncRuntime fixed = testing::SocketEngine::quietRuntime();
        // A fixed clock makes a delete mark's expiry exactly clockNow plus the lifetime, which the
        // folder-delete test compares.
        fixed.now = [] { return clockNow; };
        // The engine writes through the faulty file system, so a test can withhold permissions
        // after start.
        fixed.fileSystem = files;
        return fixed;
    }

    bool start() { return engine.start(); }
    Lines push(const boost::json::object& message) { return engine.push(message); }
    SyncClient::Bookkeeping bookkeeping() { return engine.client().bookkeeping(); }
    void expectOutsideUntouched() { EXPECT_EQ(snapshot(outside), outsideBefore); }

    static inline const Clock::time_point clockNow = Clock::time_point(std::chrono::seconds(1'800'000'000));

    // Fails nothing until a test withholds permissions.
    std::shared_ptr<testing::FaultyFileSystem> files = std::make_shared<testing::FaultyFileSystem>();
    // Built from runtime(), which reads files; files is declared first, so it exists by then.
    // folder and outside come from engine and so follow it.
    testing::SocketEngine engine{runtime()};
    const fs::path folder = engine.syncFolder();
    const fs::path outside = engine.harness / "outside";
    std::map<std::string, std::string> outsideBefore;
};

TEST_F(ApplyTest, PutWritesTheFileThroughMissingFolders) {
    ASSERT_TRUE(start());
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
        EXPECT_EQ(push(serverPut(c.path, c.content)), Lines{"Received " + c.path});
        const fs::path file = folder / c.path;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(readFile(file), c.content);
        // Staged writes carry ".tmp." in their name; none may remain beside the written file.
        for (const std::string& name : entriesOf(file.parent_path()))
            EXPECT_EQ(name.find(".tmp."), std::string::npos) << "left behind: " << name;
        const auto state = bookkeeping();
        // Known under the server's time, not whatever time the local file ended up with.
        EXPECT_EQ(state.knownManifest.at(c.path), serverTime);
        EXPECT_EQ(state.knownContentHashes.at(c.path), SyncClient::sha256Hex(c.content));
    }
    EXPECT_EQ(entriesOf(folder), (std::vector<std::string>{"a", "caf\u00e9", "empty.txt", "notes.txt"}))
        << "nothing staged is left behind";
}

TEST_F(ApplyTest, PutGivesTheFileTheServersTime) {
    ASSERT_TRUE(start());
    // The time travels as seconds in a double, so it comes back within that precision; times
    // before 1970 keep their nanoseconds positive below a whole second further back.
    struct Case {
        std::int64_t mtime;
        std::int64_t seconds;
        long nanoseconds;
    };
    // A negative time keeps tv_nsec positive: -1'500'000'000 ns is -2 s plus 500'000'000 ns, and
    // -250'000'000 ns is -1 s plus 750'000'000 ns.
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
        ASSERT_EQ(push(serverPut(path, "x", c.mtime)), Lines{"Received " + path});
        struct stat status {};
        ASSERT_EQ(lstat((folder / path).c_str(), &status), 0);
        EXPECT_EQ(status.st_mtim.tv_sec, c.seconds);
        // 300 ns of slack for the round trip through a double.
        EXPECT_NEAR(static_cast<double>(status.st_mtim.tv_nsec), static_cast<double>(c.nanoseconds), 300.0);
        EXPECT_NEAR(static_cast<double>(SyncClient::mtimeNs(folder / path)), static_cast<double>(c.mtime), 300.0);
    }
}

TEST_F(ApplyTest, PutNoNewerThanTheLocalFileChangesNothing) {
    ASSERT_TRUE(start());
    const fs::path file = folder / "a.txt";
    writeFile(file, "local");
    const std::int64_t local = SyncClient::mtimeNs(file);
    // Equal, one nanosecond older and one second older are all refused: no line, no change to
    // content or time, and nothing becomes known.
    for (const std::int64_t mtime : {local, local - 1, local - 1'000'000'000}) {
        SCOPED_TRACE(mtime);
        EXPECT_EQ(push(serverPut("a.txt", "server", mtime)), Lines{});
        EXPECT_EQ(readFile(file), "local");
        EXPECT_EQ(SyncClient::mtimeNs(file), local);
        EXPECT_TRUE(bookkeeping().knownManifest.empty());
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
        // A fresh engine per case, so each start knows the file exactly as written.
        testing::SocketEngine own(runtime());
        const fs::path file = own.syncFolder() / "notes.txt";
        writeFile(file, "synchronised");
        ASSERT_TRUE(own.start());  // knows the file as it is now
        if (c.editedSinceKnown)
            touch(file, SyncClient::mtimeNs(file) + 1'000'000'000);
        const Manifest known = own.client().bookkeeping().knownManifest;
        ASSERT_TRUE(known.contains("notes.txt"));
        const std::int64_t localTime = SyncClient::mtimeNs(file);

        own.push(c.isDelete ? serverDelete("notes.txt")
                            : serverPut("notes.txt", "from the server", localTime + 1'000'000'000));
        if (c.editedSinceKnown) {
            EXPECT_EQ(readFile(file), "synchronised");
            // The refused put leaves the known manifest as it was, so the next scan still sends
            // the edit.
            EXPECT_EQ(own.client().bookkeeping().knownManifest, known);
        } else if (c.isDelete) {
            EXPECT_FALSE(fs::exists(file));
        } else {
            EXPECT_EQ(readFile(file), "from the server");
        }
    }
}

TEST_F(ApplyTest, RepeatedPutOfTheSameTimeIsNotWrittenTwice) {
    ASSERT_TRUE(start());
    EXPECT_EQ(push(serverPut("a.txt", "one")), Lines{"Received a.txt"});
    // Same default time as the first put, so it is not newer than what is known and is dropped
    // despite new content.
    EXPECT_EQ(push(serverPut("a.txt", "two")), Lines{});
    EXPECT_EQ(readFile(folder / "a.txt"), "one");
}

TEST_F(ApplyTest, PutsThatAreRefused) {
    ASSERT_TRUE(start());
    struct Case {
        std::string name;
        std::function<void(boost::json::object&)> change;
        Lines lines;
    };
    const Lines malformed = {"Ignored malformed put message."};
    const Lines mismatch = {"Dropped a/hello.txt: hash mismatch."};
    // Three outcomes: a message of the wrong shape or naming an ignored or temporary file is
    // malformed; a bad time or a path leaving the folder is logged as a failure with its error; a
    // hash that differs, even only in letter case, drops the file.
    const std::vector<Case> cases = {
        {"path missing", [](auto& m) { m.erase("path"); }, malformed},
        {"path a number", [](auto& m) { m["path"] = 7; }, malformed},
        {"path ignored", [](auto& m) { m["path"] = "a/.DS_Store"; }, malformed},
        {"temporary name", [](auto& m) { m["path"] = "a/notes.txt.tmp.77"; }, malformed},
        {"ignored name before a dot", [](auto& m) { m["path"] = "a/.DS_Store/."; }, malformed},
        {"ignored name in backslashes", [](auto& m) { m["path"] = "a\\.DS_Store\\."; }, malformed},
        {"data missing", [](auto& m) { m.erase("data"); }, malformed},
        {"data null", [](auto& m) { m["data"] = nullptr; }, malformed},
        {"data in lines", [](auto& m) { m["data"] = "aGVs\nbG8="; }, malformed},
        {"data not base64", [](auto& m) { m["data"] = "aGVs*G8="; }, malformed},
        {"time as text", [](auto& m) { m["mtime_ns"] = "1700000000000000000"; }, failure(ZarnithError::badMessage)},
        {"time missing", [](auto& m) { m.erase("mtime_ns"); }, failure(ZarnithError::badMessage)},
        {"hash in capitals",
         [](auto& m) { m["hash"] = "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824"; }, mismatch},
        {"hash of other bytes", [](auto& m) { m["hash"] = SyncClient::sha256Hex("other"); }, mismatch},
        {"leaves the folder", [](auto& m) { m["path"] = "../outside/secret.txt"; }, failure(ZarnithError::badPath)},
        {"leaves it further down", [](auto& m) { m["path"] = "a/../../x"; }, failure(ZarnithError::badPath)},
        {"backslash traversal", [](auto& m) { m["path"] = "..\\x"; }, failure(ZarnithError::badPath)},
        {"only separators", [](auto& m) { m["path"] = "/"; }, malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::json::object message = serverPut("a/hello.txt", "hello");
        // Checks the base message before each change, so a failure is the change's doing.
        ASSERT_EQ(message["hash"].as_string(), helloSha256);
        c.change(message);
        EXPECT_EQ(push(message), c.lines);
        // The folder stays empty in every case, so not even the "a" folder on the way is created
        // before a refusal.
        EXPECT_TRUE(fs::is_empty(folder));
        EXPECT_TRUE(bookkeeping().knownManifest.empty());
        expectOutsideUntouched();
    }
}

TEST_F(ApplyTest, PutWithoutATextHashIsWrittenUnchecked) {
    ASSERT_TRUE(start());
    for (const boost::json::value& hash : {boost::json::value(12345), boost::json::value(nullptr)}) {
        SCOPED_TRACE(boost::json::serialize(hash));
        // Removed each round; otherwise the second put, at the same time, would be dropped as not
        // newer.
        fs::remove_all(folder / "a.txt");
        boost::json::object message = serverPut("a.txt", "content");
        message["hash"] = hash;
        EXPECT_EQ(push(message), Lines{"Received a.txt"});
        EXPECT_EQ(readFile(folder / "a.txt"), "content");
    }
}

TEST_F(ApplyTest, PutDoesNotRecreateAVanishedSyncFolder) {
    ASSERT_TRUE(start());
    // The sync folder is empty after start, so remove succeeds. The put then fails on the missing
    // folder instead of making it again.
    fs::remove(folder);
    EXPECT_EQ(push(serverPut("a/b.txt", "x")), failure(make_error_code(std::errc::no_such_file_or_directory)));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(bookkeeping().knownManifest.empty());
}

// Forgetting a pending verification by a key that merely begins like another is the file index's
// own test; here the put forgets its key and spares a sibling's.
TEST_F(ApplyTest, PutForgetsOnlyItsOwnPendingVerification) {
    writeFile(folder / "docs" / "a.txt", "old");
    writeFile(folder / "docs" / "a.txt.bak", "bak");
    ASSERT_TRUE(start());
    // The request puts both files into pending verification, keyed by paths that share the prefix
    // "docs/a.txt".
    push(serverRequest({"docs/a.txt", "docs/a.txt.bak"}));
    const auto before = bookkeeping();
    ASSERT_EQ(before.pendingServerVerify.size(), 2u);
    ASSERT_EQ(before.knownContentHashes.at("docs/a.txt"), SyncClient::sha256Hex("old"));

    // Replacing docs/a.txt drops only its own pending entry, known time and hash; the .bak entries
    // stay, and a put leaves no delete mark.
    EXPECT_EQ(push(serverPut("docs/a.txt", "new", later)), Lines{"Received docs/a.txt"});
    const auto after = bookkeeping();
    const std::int64_t bak = before.knownManifest.at("docs/a.txt.bak");
    EXPECT_EQ(after.pendingServerVerify, (Manifest{{"docs/a.txt.bak", bak}}));
    EXPECT_EQ(after.knownManifest, (Manifest{{"docs/a.txt", later}, {"docs/a.txt.bak", bak}}));
    EXPECT_EQ(after.knownContentHashes, (ContentHashes{{"docs/a.txt", SyncClient::sha256Hex("new")},
                                                       {"docs/a.txt.bak", SyncClient::sha256Hex("bak")}}));
    EXPECT_TRUE(after.recentRemoteDeletes.empty());
}

TEST_F(ApplyTest, PutNamesTheKeyInAnyCanonicalSpelling) {
    writeFile(folder / "caf\u00e9.txt", "here");  // precomposed
    ASSERT_TRUE(start());
    push(serverRequest({"caf\u00e9.txt"}));
    ASSERT_EQ(bookkeeping().pendingServerVerify.size(), 1u);
    // Sent decomposed, yet it clears the pending entry made under the precomposed key, and the
    // manifest still has that one key.
    EXPECT_EQ(push(serverPut("cafe\u0301.txt", "x", later)), Lines{"Received cafe\u0301.txt"});  // decomposed
    const auto after = bookkeeping();
    EXPECT_TRUE(after.pendingServerVerify.empty());
    EXPECT_EQ(after.knownManifest.count("caf\u00e9.txt"), 1u);
    EXPECT_EQ(after.knownManifest.size(), 1u);
}

// The disk holds each name in one spelling; the server may send the other. Either way the one
// entry there is what a put replaces (or, when it is newer, leaves alone) and what a delete removes.
TEST_F(ApplyTest, PutsAndDeletesFindTheEntryInAnyCanonicalSpelling) {
    ASSERT_TRUE(start());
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
        // The folder is emptied between cases, so each starts with one spelling on disk.
        for (const fs::path& entry : fs::directory_iterator(folder))
            fs::remove_all(entry);
        const fs::path file = folder / c.onDisk;
        writeFile(file, "local");
        const std::int64_t local = SyncClient::mtimeNs(file);

        // One second older than the local file: no line and no change.
        EXPECT_EQ(push(serverPut(c.sent, "older", local - 1'000'000'000)), Lines{});
        EXPECT_EQ(readFile(file), "local");
        EXPECT_EQ(push(serverPut(c.sent, "newer", local + 1'000'000'000)), Lines{"Received " + c.sent});
        EXPECT_EQ(readFile(file), "newer");
        // After the replace there is still one top-level entry in the disk's spelling and one file
        // in its folder, so no second spelling was created.
        EXPECT_EQ(entriesOf(folder), std::vector<std::string>{fs::path(c.onDisk).begin()->string()});
        EXPECT_EQ(entriesOf(file.parent_path()), std::vector<std::string>{file.filename().string()});

        // The delete in the sent spelling removes the disk's entry and its emptied folder, and
        // forgets the key.
        EXPECT_EQ(push(serverDelete(c.sent)), Lines{"Deleted remote " + c.sent});
        EXPECT_TRUE(fs::is_empty(folder)) << "the file and its emptied folder are gone";
        EXPECT_TRUE(bookkeeping().knownManifest.empty());
    }
}

// Two entries that spell one name: acting on either could destroy what the other holds, so neither
// is written or removed, and the delete keeps its keys for when one has been renamed.
TEST_F(ApplyTest, NameSpelledTwiceOnDiskIsNeitherWrittenNorDeleted) {
    // Known in one spelling; the second spelling of each appears while no scan runs.
    writeFile(folder / "caf\u00e9.txt", "composed");
    writeFile(folder / "d\u00e9j\u00e0" / "a.txt", "a");
    ASSERT_TRUE(start());
    writeFile(folder / "cafe\u0301.txt", "decomposed");
    fs::create_directories(folder / "de\u0301ja\u0300");
    // Both twins appeared after start, so the manifest holds only the two first spellings.
    const Manifest known = bookkeeping().knownManifest;
    ASSERT_EQ(known.size(), 2u);
    const auto before = snapshot(folder);
    const std::error_code twoSpellings = SafeFs::SpellingError::twoSpellings;
    // Both spellings of the file, a file below the known folder and a new file below its twin:
    // each put fails with twoSpellings and each delete is reported as failed.
    for (const std::string path :
         {"caf\u00e9.txt", "cafe\u0301.txt", "d\u00e9j\u00e0/a.txt", "de\u0301ja\u0300/new.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(push(serverPut(path, "from the server", later)), failure(twoSpellings));
        EXPECT_EQ(push(serverDelete(path)), Lines{"Remote delete failed " + path + ": " +
                                                  "Two items in one folder have this name in different Unicode "
                                                  "spellings; rename one of them."});
        EXPECT_EQ(bookkeeping().knownManifest, known);
        // Because the snapshot includes folder times, an equal snapshot shows no entry was even
        // made and removed again.
        EXPECT_EQ(snapshot(folder), before);
    }
}

TEST_F(ApplyTest, PutReplacesTheFileInOneRename) {
    ASSERT_TRUE(start());
    // A hard link to the old file keeps the old content: the new file is a new inode renamed over
    // the name, not the old one truncated and rewritten in place.
    const fs::path file = folder / "a.txt";
    writeFile(file, "old");
    fs::create_hard_link(file, engine.harness / "old-link");
    // One second newer than the local file, so the put is applied.
    EXPECT_EQ(push(serverPut("a.txt", "new", SyncClient::mtimeNs(file) + 1'000'000'000)), Lines{"Received a.txt"});
    EXPECT_EQ(readFile(file), "new");
    // The hard link sits outside the sync folder and still reads "old", which a truncating rewrite
    // in place would have changed.
    EXPECT_EQ(readFile(engine.harness / "old-link"), "old");
    EXPECT_EQ(entriesOf(folder), std::vector<std::string>{"a.txt"});
}

TEST_F(ApplyTest, ReaderNeverFindsTheFileMissingWhileItIsReplaced) {
    ASSERT_TRUE(start());
    const fs::path file = folder / "a.txt";
    // Starts at one second; each version adds one more, so every put is newer than the last.
    ASSERT_EQ(push(serverPut("a.txt", "version 0", 1'000'000'000)), Lines{"Received a.txt"});
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::atomic<int> looks{0};
    std::thread reader([&] {
        struct stat status {};
        // Polls with lstat until the writer is done, counting every look that finds no entry at
        // the name.
        while (!done.load()) {
            if (lstat(file.c_str(), &status) != 0)
                ++missing;
            ++looks;
        }
    });
    for (int version = 1; version <= 200; ++version)
        push(serverPut("a.txt", "version " + std::to_string(version),
                       1'000'000'000 + std::int64_t{version} * 1'000'000'000));
    done = true;
    reader.join();
    EXPECT_EQ(missing.load(), 0) << "of " << looks.load() << " looks";
    EXPECT_EQ(readFile(file), "version 200");
}

TEST_F(ApplyTest, PutOntoADirectory) {
    ASSERT_TRUE(start());
    // An empty directory holds nothing to lose and makes way; one with content stays, the put fails
    // and its temporary file is gone again.
    fs::create_directories(folder / "empty");
    fs::create_directories(folder / "full");
    writeFile(folder / "full" / "inside.txt", "local work");
    const std::int64_t newer = SyncClient::mtimeNs(folder / "full") + 1'000'000'000;

    // Empty, the directory gives way to the file.
    EXPECT_EQ(push(serverPut("empty", "file now", newer)), Lines{"Received empty"});
    EXPECT_EQ(readFile(folder / "empty"), "file now");

    // With content the put fails with is_a_directory, the file inside stays, and only the two
    // original entries are left, so no staged file remains.
    EXPECT_EQ(push(serverPut("full", "file now", newer)), failure(make_error_code(std::errc::is_a_directory)));
    EXPECT_EQ(readFile(folder / "full" / "inside.txt"), "local work");
    EXPECT_EQ(entriesOf(folder), (std::vector<std::string>{"empty", "full"}));
    EXPECT_FALSE(bookkeeping().knownManifest.contains("full"));
}

TEST_F(ApplyTest, PutNeverWritesThroughALinkOnTheWay) {
    ASSERT_TRUE(start());
    // Links to outside at the top and one level down, plus a link to a folder inside the sync
    // folder: a put through any link on its path is refused.
    fs::create_directory_symlink(outside, folder / "link");
    fs::create_directories(folder / "a");
    fs::create_directory_symlink(outside, folder / "a" / "link");
    fs::create_directories(folder / "real");
    fs::create_directory_symlink(folder / "real", folder / "inner-link");
    for (const std::string path : {"link/secret.txt", "link/new.txt", "link/private/new.txt",
                                   "link/made/on/the/way.txt", "a/link/new.txt", "inner-link/x.txt", "link\\new.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(push(serverPut(path, "from the server", later)), failure(ZarnithError::badPath));
        expectOutsideUntouched();
    }
    // Still empty, so inner-link was not followed even though its target lies inside.
    EXPECT_TRUE(fs::is_empty(folder / "real"));
    EXPECT_TRUE(bookkeeping().knownManifest.empty());
}

TEST_F(ApplyTest, RefusedPathsAreLoggedAsFailuresNamingCodeZero) {
    ASSERT_TRUE(start());
    fs::create_directory_symlink(outside, folder / "link");
    for (const boost::json::object& message :
         {serverPut("../x", "x"), serverPut("link/x", "x"), serverDelete("../x"), serverDelete("link/x")}) {
        SCOPED_TRACE(boost::json::serialize(message));
        const Lines lines = push(message);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("Ignored bad server message: ")) << lines[0];
        // Each refused path produces exactly one line, and that line carries this category and
        // code text.
        EXPECT_NE(lines[0].find("zarnith.ZarnithError error 0."), std::string::npos) << lines[0];
    }
}

TEST_F(ApplyTest, PutOntoALinkReplacesTheLinkNotItsTarget) {
    ASSERT_TRUE(start());
    // One link points at a real file outside, the other at nothing. A put replaces the link itself
    // with a regular file, and outside stays as it was.
    fs::create_symlink(outside / "secret.txt", folder / "file-link");
    fs::create_symlink(outside / "nowhere.txt", folder / "dangling");
    for (const std::string path : {"file-link", "dangling"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(push(serverPut(path, "from the server", later)), Lines{"Received " + path});
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / path)));
        EXPECT_EQ(readFile(folder / path), "from the server");
        expectOutsideUntouched();
    }
}

TEST_F(ApplyTest, DeleteOfAFolderForgetsEverythingBelowIt) {
    // "/docs/" and "docs" cover the same keys; the mark of the remote delete keeps the text as sent.
    for (const std::string path : {"docs", "/docs/"}) {
        SCOPED_TRACE(path);
        testing::SocketEngine own(runtime());
        const fs::path ownFolder = own.syncFolder();
        // docs2/c.txt and docs.txt begin with "docs" but do not lie below docs/, so both must
        // survive the delete.
        const std::vector<std::string> names = {"docs/a.txt", "docs/sub/b.txt", "docs2/c.txt", "docs.txt"};
        for (const std::string& name : names)
            writeFile(ownFolder / name, name);
        ASSERT_TRUE(own.start());
        // All four become pending, so the delete's effect on pending verification is checked too.
        own.push(serverRequest({names[0], names[1], names[2], names[3]}));
        const auto before = own.client().bookkeeping();
        ASSERT_EQ(before.pendingServerVerify.size(), names.size());

        EXPECT_EQ(own.push(serverDelete(path)), Lines{"Deleted remote " + path});
        EXPECT_FALSE(fs::exists(fs::symlink_status(ownFolder / "docs")));
        EXPECT_EQ(readFile(ownFolder / "docs2" / "c.txt"), "docs2/c.txt");
        const auto after = own.client().bookkeeping();
        // The expected state of each map: every key below "docs/" removed and all others kept,
        // leaving 2 known files.
        const auto kept = [](const auto& map) {
            auto copy = map;
            std::erase_if(copy, [](const auto& entry) { return entry.first.starts_with("docs/"); });
            return copy;
        };
        EXPECT_EQ(after.knownManifest, kept(before.knownManifest));
        EXPECT_EQ(after.knownContentHashes, kept(before.knownContentHashes));
        EXPECT_EQ(after.pendingServerVerify, kept(before.pendingServerVerify));
        EXPECT_EQ(after.knownManifest.size(), 2u);
        // One mark, keyed by the path exactly as sent, "/docs/" included, and expiring at the
        // fixed clock plus the delete lifetime.
        ASSERT_EQ(after.recentRemoteDeletes.size(), 1u);
        EXPECT_EQ(after.recentRemoteDeletes.begin()->first, path);
        EXPECT_EQ(after.recentRemoteDeletes.begin()->second,
                  clockNow + own.client().runtime().timing.remoteDeleteLifetime);
    }
}

TEST_F(ApplyTest, DeleteOfAMissingPathStillForgetsAndCleansUp) {
    writeFile(folder / "a" / "b" / "c", "c");
    writeFile(folder / "a" / "bc", "bc");
    ASSERT_TRUE(start());
    // Gone while no scan ran: still known.
    fs::remove_all(folder / "a" / "b");
    fs::remove(folder / "a" / "bc");
    const std::int64_t bc = bookkeeping().knownManifest.at("a/bc");
    // Nothing was there to remove, so no line. Keys below a/b are forgotten while a/bc stays, its
    // prefix a/b not followed by a slash. The emptied folder a is removed, and the path is still
    // marked.
    EXPECT_EQ(push(serverDelete("a/b")), Lines{});
    EXPECT_FALSE(fs::exists(folder / "a"));
    EXPECT_TRUE(fs::is_directory(folder));  // the sync folder itself stays, empty as it is
    const auto after = bookkeeping();
    EXPECT_EQ(after.knownManifest, (Manifest{{"a/bc", bc}}));
    EXPECT_TRUE(after.recentRemoteDeletes.contains("a/b"));
}

TEST_F(ApplyTest, EmptyParentsGoUpToTheFirstFolderWithAnyEntry) {
    ASSERT_TRUE(start());
    // A hidden file and an ignored name both count as entries and stop the removal of empty
    // parents.
    writeFile(folder / "x" / "y" / "z" / "f.txt", "f");
    writeFile(folder / "x" / ".hidden", "");
    writeFile(folder / "a" / "b" / "c", "c");
    writeFile(folder / "a" / "b" / ".DS_Store", "");
    EXPECT_EQ(push(serverDelete("x/y/z/f.txt")), Lines{"Deleted remote x/y/z/f.txt"});
    EXPECT_EQ(push(serverDelete("a/b/c")), Lines{"Deleted remote a/b/c"});
    EXPECT_EQ(entriesOf(folder / "x"), std::vector<std::string>{".hidden"});
    EXPECT_EQ(entriesOf(folder / "a" / "b"), std::vector<std::string>{".DS_Store"});

    // Deleting a file that was never there logs nothing.
    EXPECT_EQ(push(serverDelete("only.txt")), Lines{});
    writeFile(folder / "last.txt", "");
    // Deleting the last file leaves the sync folder itself in place.
    EXPECT_EQ(push(serverDelete("last.txt")), Lines{"Deleted remote last.txt"});
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(ApplyTest, DeleteWithBackslashesRemovesTheFileButForgetsOnlyTheTextAsSent) {
    writeFile(folder / "a" / "b.txt", "b");
    writeFile(folder / "a" / "keep.txt", "k");
    ASSERT_TRUE(start());
    const Manifest known = bookkeeping().knownManifest;
    ASSERT_TRUE(known.contains("a/b.txt"));
    // The backslash path reaches a/b.txt on disk and removes it, but forgetting matches keys
    // against the text as sent, so the known manifest keeps "a/b.txt".
    EXPECT_EQ(push(serverDelete("a\\b.txt")), Lines{"Deleted remote a\\b.txt"});
    EXPECT_FALSE(fs::exists(folder / "a" / "b.txt"));
    EXPECT_EQ(bookkeeping().knownManifest, known);
}

TEST_F(ApplyTest, DeletesThatAreRefused) {
    ASSERT_TRUE(start());
    writeFile(folder / "a" / ".DS_Store", "");
    fs::create_directory_symlink(outside, folder / "link");
    fs::create_directories(folder / "real");
    fs::create_directory_symlink(folder / "real", folder / "inner-link");
    writeFile(folder / "real" / "f.txt", "f");
    const auto folderBefore = snapshot(folder);
    struct Case {
        boost::json::object message;
        Lines lines;
    };
    const Lines malformed = {"Ignored malformed delete message."};
    const Lines badPath = failure(ZarnithError::badPath);
    // An empty, missing or non-string path, or one naming an ignored file, is malformed. ".", ".."
    // and paths that leave the folder or pass through a link get badPath.
    const std::vector<Case> cases = {
        {{{"type", "delete"}}, malformed},
        {{{"type", "delete"}, {"path", 5}}, malformed},
        {serverDelete("a/.DS_Store"), malformed},
        {serverDelete("a/.DS_Store/."), malformed},
        {serverDelete(""), malformed},
        {serverDelete("../outside/secret.txt"), badPath},
        {serverDelete("a/../../outside"), badPath},
        {serverDelete(".."), badPath},
        {serverDelete("."), badPath},
        {serverDelete("link/secret.txt"), badPath},
        {serverDelete("link/private"), badPath},
        {serverDelete("link/missing/x"), badPath},
        {serverDelete("inner-link/f.txt"), badPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(boost::json::serialize(c.message));
        EXPECT_EQ(push(c.message), c.lines);
        // A refused delete leaves no mark and changes neither the sync folder nor outside.
        EXPECT_TRUE(bookkeeping().recentRemoteDeletes.empty());
        EXPECT_EQ(snapshot(folder), folderBefore);
        expectOutsideUntouched();
    }
}

TEST_F(ApplyTest, DeleteOfALinkRemovesTheLinkOnly) {
    ASSERT_TRUE(start());
    fs::create_directory_symlink(outside, folder / "dir-link");
    fs::create_symlink(outside / "secret.txt", folder / "file-link");
    writeFile(folder / "docs" / "a.txt", "a");
    // Links inside docs point outside; removing docs must remove those links, not what they point
    // at.
    fs::create_directory_symlink(outside, folder / "docs" / "escape");
    fs::create_directory_symlink(outside / "private", folder / "docs" / "deeper");
    for (const std::string path : {"dir-link", "file-link", "docs"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(push(serverDelete(path)), Lines{"Deleted remote " + path});
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / path)));
        expectOutsideUntouched();
    }
}

TEST_F(ApplyTest, FailedDeleteIsReportedAndMarked) {
    ASSERT_TRUE(start());
    // A name longer than the file system allows: the path check passes, the removal cannot.
    const std::string path = "docs/" + std::string(300, 'x');
    fs::create_directories(folder / "docs");
    EXPECT_EQ(push(serverDelete(path)), Lines{"Remote delete failed " + path + ": File name too long"});
    // The path is marked even though removal failed, and the docs folder it would have emptied
    // stays.
    EXPECT_TRUE(bookkeeping().recentRemoteDeletes.contains(path));
    EXPECT_TRUE(fs::is_directory(folder / "docs"));
}

TEST_F(ApplyTest, DeleteThatThePermissionsForbidIsReportedAndKeepsTheKeys) {
    writeFile(folder / "locked" / "f.txt", "f");
    ASSERT_TRUE(start());
    const Manifest known = bookkeeping().knownManifest;
    ASSERT_TRUE(known.contains("locked/f.txt"));
    // 0500 leaves the owner read and search but not write, so removing the file fails with
    // Permission denied.
    files->withhold(folder / "locked", 0500);
    EXPECT_EQ(push(serverDelete("locked/f.txt")), Lines{"Remote delete failed locked/f.txt: Permission denied"});
    EXPECT_EQ(readFile(folder / "locked" / "f.txt"), "f");
    const auto after = bookkeeping();
    // The file stays, so its keys stay known; the delete is still marked.
    EXPECT_EQ(after.knownManifest, known);
    EXPECT_TRUE(after.recentRemoteDeletes.contains("locked/f.txt"));
}

}  // namespace
}  // namespace zarnith
