// SPDX-License-Identifier: Apache-2.0
// Every file operation that receiving a file, a deletion or a local change makes is failed in
// turn, one at a time. Whichever fails, the folder holds the state before or the state after,
// never a mix, and what the engine records and sends agrees with the folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json/object.hpp>

#include "protocol/Base64.h"
#include "protocol/FileTime.h"
#include "sync/StagedFile.h"
#include "sync/SyncClient.h"
#include "tests/support/FaultScenario.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/RunTask.h"
#include "tests/support/SocketEngine.h"
#include "tests/support/SyncClientProbe.h"
#include "tests/support/TempDir.h"

namespace zarnith {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FileOp;
using testing::readFile;
using testing::writeFile;

constexpr std::int64_t newer = 4'000'000'000'000'000'000;
// More calls of one kind than any step here makes: a replay that gets this far never ends.
constexpr int replayLimit = 200;

std::vector<FileOp> everyKind() {
    std::vector<FileOp> kinds;
    for (int kind = 0; kind < static_cast<int>(FileOp::count); ++kind)
        kinds.push_back(static_cast<FileOp>(kind));
    return kinds;
}

// Names left behind by a write that did not finish.
std::vector<std::string> temporaryFiles(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string().find(".tmp.") != std::string::npos)
            found.push_back(entry.path().string());
    return found;
}

// A sync folder as a previous run left it: a known file, a nested one, one edited since it was
// last sent, an empty folder with its own permissions, and a started engine that knows the files,
// on a file system that fails on demand.
class Replay {
public:
    Replay() {
        writeFile(folder / "a.txt", "local a");
        writeFile(folder / "dir/nested.txt", "local nested");
        writeFile(folder / "edited.txt", "local edit");
        fs::create_directories(folder / "empty");
        fs::permissions(folder / "empty", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        EXPECT_TRUE(engine.start());
        // Edited while no scan ran: known at its time before the edit.
        const std::int64_t edited = SyncClient::mtimeNs(folder / "edited.txt") + 1'000'000'000;
        const struct timespec time = {edited / 1'000'000'000, edited % 1'000'000'000};
        const struct timespec times[2] = {time, time};
        EXPECT_EQ(::utimensat(AT_FDCWD, (folder / "edited.txt").c_str(), times, 0), 0);
        before = engine.client().bookkeeping();
    }

    static SyncRuntime runtimeOn(std::shared_ptr<testing::FaultyFileSystem> faulty) {
        SyncRuntime runtime = testing::SocketEngine::quietRuntime();
        runtime.fileSystem = std::move(faulty);
        return runtime;
    }

    std::shared_ptr<testing::FaultyFileSystem> files = std::make_shared<testing::FaultyFileSystem>();
    testing::SocketEngine engine{runtimeOn(files)};
    const fs::path folder = engine.syncFolder();
    SyncClient::Bookkeeping before;
};

boost::json::object putOf(std::string_view path, std::string_view content) {
    return {{"type", "put"}, {"path", path}, {"mtime_ns", newer}, {"data", Base64::encode(content)}};
}

// Whether `lines` is the one line of a message the engine gave up on with `error`.
bool isFailure(const std::vector<std::string>& lines, std::errc error) {
    return lines == std::vector<std::string>{"Ignored bad server message: " + describe(make_error_code(error))};
}

TEST(FaultReplayTest, ReceivedFileIsWholeAndKnownOrAbsentAndUnknown) {
    struct Case {
        const char* path;
        const char* oldContent;  // nullptr: nothing was there; "" an empty folder
        bool unsent = false;     // holds a local edit, which no put may overwrite
    };
    const std::vector<Case> cases = {
        {"a.txt", "local a"},
        {"new/deep/b.txt", nullptr},
        {"empty", ""},
        {"caf\u00e9.txt", nullptr},  // a name looked up in its every spelling
        {"edited.txt", "local edit", true},
    };
    for (const Case& c : cases) {
        for (const FileOp kind : everyKind()) {
            for (int n = 1; n <= replayLimit; ++n) {
                SCOPED_TRACE(std::string(c.path) + ", failing " + std::string(nameOf(kind)) + " #" + std::to_string(n));
                Replay replay;
                ASSERT_EQ(replay.before.knownManifest.size(), 3u);
                const fs::path target = replay.folder / c.path;
                const auto permissionsBefore = fs::status(replay.folder / "empty").permissions();
                replay.files->failNth(kind, n, std::errc::io_error);
                const std::vector<std::string> lines = replay.engine.push(putOf(c.path, "from the server"));
                const bool reached = replay.files->count(kind) >= n;
                const auto known = replay.engine.client().bookkeeping();

                // A staged file whose own removal failed stays until the next start clears it.
                if (kind == FileOp::remove) {
                    EXPECT_FALSE(StagedFile::clearAll(posixFileSystem(), replay.folder));
                }
                EXPECT_EQ(temporaryFiles(replay.folder), std::vector<std::string>{});
                const bool written = lines == std::vector<std::string>{"Received " + std::string(c.path)};
                if (c.unsent) {
                    // Staging the data may fail before the edit is even looked at.
                    EXPECT_TRUE(lines.empty() || isFailure(lines, std::errc::io_error))
                        << ::testing::PrintToString(lines);
                    EXPECT_EQ(readFile(target), c.oldContent);
                    EXPECT_EQ(known.knownManifest, replay.before.knownManifest);
                } else if (written) {
                    EXPECT_EQ(readFile(target), "from the server");
                    EXPECT_EQ(SyncClient::mtimeNs(target), newer);
                    EXPECT_EQ(known.knownManifest.at(c.path), newer);
                } else {
                    // A folder whose status could not be read is still no file to rename over.
                    EXPECT_TRUE(isFailure(lines, std::errc::io_error) || isFailure(lines, std::errc::is_a_directory))
                        << ::testing::PrintToString(lines);
                    EXPECT_TRUE(reached);
                    if (!c.oldContent) {
                        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
                    } else if (*c.oldContent == '\0') {
                        EXPECT_TRUE(fs::is_directory(fs::symlink_status(target)));
                        EXPECT_EQ(fs::status(target).permissions(), permissionsBefore);
                    } else {
                        EXPECT_EQ(readFile(target), c.oldContent);
                    }
                    EXPECT_EQ(known.knownManifest, replay.before.knownManifest);
                    EXPECT_EQ(known.knownContentHashes, replay.before.knownContentHashes);
                }
                if (!reached)
                    break;
            }
        }
    }
}

TEST(FaultReplayTest, DeletedFileIsGoneAndForgottenOrKeptAndKnown) {
    const std::string path = "dir/nested.txt";
    for (const FileOp kind : everyKind()) {
        for (int n = 1; n <= replayLimit; ++n) {
            SCOPED_TRACE("failing " + std::string(nameOf(kind)) + " #" + std::to_string(n));
            Replay replay;
            replay.files->failNth(kind, n, std::errc::io_error);
            const std::vector<std::string> lines =
                replay.engine.push(boost::json::object{{"type", "delete"}, {"path", path}});
            const bool reached = replay.files->count(kind) >= n;
            const auto known = replay.engine.client().bookkeeping().knownManifest;

            const bool gone = !fs::exists(fs::symlink_status(replay.folder / path));
            EXPECT_EQ(known.contains(path), !gone);
            EXPECT_TRUE(known.contains("a.txt"));
            EXPECT_EQ(readFile(replay.folder / "a.txt"), "local a");
            ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
            if (gone) {
                EXPECT_EQ(lines[0], "Deleted remote " + path);
            } else {
                EXPECT_TRUE(reached);
                EXPECT_EQ(lines[0], "Remote delete failed " + path + ": " +
                                        describe(std::error_code(EIO, std::system_category())));
            }
            if (!reached)
                break;
        }
    }
}

// A local change scanned while one operation fails is sent whole or not at all, and a file the
// scan could not see is never reported deleted. The next pass sends what the failed one did not.
TEST(FaultReplayTest, ScanThatMeetsAFaultSendsNoDeletionAndNothingHalfRead) {
    SyncRuntime runtime = testing::unwatchedRuntime();
    // Verification reads files too; it waits here, so that each pass makes the same calls.
    runtime.timing.verificationGate = std::chrono::hours(1);
    runtime.timing.delayedVerification = std::chrono::hours(1);
    for (const FileOp kind : {FileOp::open, FileOp::list, FileOp::stat, FileOp::read}) {
        SCOPED_TRACE(nameOf(kind));
        testing::FaultScenario scenario(runtime);
        scenario.connect();
        const fs::path changed = scenario.engine / "sync/dir/changed.txt";
        int n = 1;
        for (; n <= replayLimit; ++n) {
            SCOPED_TRACE("failing #" + std::to_string(n));
            const std::string content = "version " + std::to_string(n);
            writeFile(changed, content);
            const struct timespec time = {1'800'000'000 + n, 0};
            const struct timespec times[2] = {time, time};
            ASSERT_EQ(::utimensat(AT_FDCWD, changed.c_str(), times, 0), 0);

            scenario.files->failNth(kind, n, std::errc::io_error);
            // The passes run here, one after the other: whether the fault was reached is known only
            // once the first has ended, which a pass that sends nothing never shows.
            TaskControl task(sharedWorkerPool().get_executor());
            SyncClientProbe probe(scenario.engine.client());
            testing::runTask(probe.scanLocalChanges("faulty", task));
            const bool reached = scenario.files->count(kind) >= n;
            testing::runTask(probe.scanLocalChanges("clean", task));

            const std::string hash = SyncClient::sha256Hex(content);
            ASSERT_TRUE(scenario.server.waitForMessage(
                [&](const auto& m) {
                    return testing::isPutOf(m, "dir/changed.txt") && m.json.at("hash").as_string() == hash;
                },
                testing::faultTimeout))
                << ::testing::PrintToString(scenario.engine.logLines());
            if (!reached)
                break;
        }
        EXPECT_LT(n, replayLimit);
        for (const auto& message : scenario.server.messages()) {
            EXPECT_FALSE(testing::isDeleteMessage(message)) << message.text;
            if (testing::isPutOf(message, "dir/changed.txt")) {
                const std::string sent = Base64::decode(message.json.at("data").as_string()).value_or("");
                EXPECT_TRUE(sent.starts_with("version ")) << sent;
                EXPECT_EQ(message.json.at("hash").as_string(), SyncClient::sha256Hex(sent));
            }
        }
        const auto known = scenario.engine.client().bookkeeping().knownManifest;
        EXPECT_TRUE(known.contains("keep.txt"));
        EXPECT_TRUE(known.contains("dir/nested.txt"));
        scenario.expectGoodPutLands();
        EXPECT_EQ(scenario.unexpectedChanges(testing::within({"sync/dir/changed.txt"})), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace zarnith
