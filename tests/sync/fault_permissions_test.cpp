// SPDX-License-Identifier: Apache-2.0
// Faults that folder permissions cause, shown through a file system that refuses what the
// permissions would, so that they show the same whoever runs the tests. The last test checks that
// refusal against the real thing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/PathRules.h"
#include "sync/SafeFs.h"
#include "tests/support/FaultScenario.h"
#include "tests/support/RunTask.h"
#include "tests/support/SyncClientProbe.h"

namespace zarnith {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FaultScenario;
using testing::faultTimeout;
using testing::putMessage;

TEST(FaultPermissionsTest, PutIntoAReadOnlyFolderFailsAndKeepsTheOldFile) {
    struct Case {
        const char* folder;    // made read-only, relative to the harness's folder
        const char* existing;  // a file in it, relative to the sync folder
        const char* fresh;     // a new file in it, likewise
    };
    const std::string refused =
        "Ignored bad server message: " + describe(std::error_code(EACCES, std::system_category()));
    for (const Case& c : {Case{"sync/dir", "dir/nested.txt", "dir/fresh.txt"}, Case{"sync", "keep.txt", "fresh.txt"}}) {
        SCOPED_TRACE(c.folder);
        FaultScenario scenario;
        scenario.connect();
        const auto folder = scenario.engine / c.folder;
        scenario.files->withhold(folder, 0555);
        scenario.takeSnapshot();
        const std::int64_t newer = 1'900'000'000'000'000'000;
        scenario.server.sendText(putMessage(c.existing, "from the server", newer));
        scenario.server.sendText(putMessage(c.fresh, "from the server", newer));
        ASSERT_TRUE(eventually([&] { return scenario.engine.countLines(refused) == 2; }, faultTimeout))
            << ::testing::PrintToString(scenario.engine.logLines());
        EXPECT_EQ(scenario.unexpectedChanges(), std::vector<std::string>{});
        EXPECT_NE(scenario.engine.client().bookkeeping().knownManifest.at(c.existing), newer);

        scenario.files->withhold(folder, 0755);
        scenario.expectGoodPutLands();
        scenario.server.sendText(putMessage(c.existing, "from the server", newer));
        ASSERT_TRUE(scenario.engine.waitForLine("Received " + std::string(c.existing), faultTimeout));
        EXPECT_EQ(testing::readFile(scenario.engine / "sync" / c.existing), "from the server");
        EXPECT_EQ(scenario.server.connectionCount(), 1u);
    }
}

TEST(FaultPermissionsTest, FoldersThatCannotBeReadAreNeitherScannedNorReportedDeleted) {
    struct Case {
        const char* name;
        mode_t mode;
    };
    for (const Case& c : {Case{"no access", 0}, Case{"cannot be listed", 0300}, Case{"cannot be entered", 0600}}) {
        SCOPED_TRACE(c.name);
        FaultScenario scenario;
        testing::writeFile(scenario.engine / "sync/locked/a.txt", "a");
        testing::writeFile(scenario.engine / "sync/locked/deep/b.txt", "b");
        scenario.connect();
        const auto locked = scenario.engine / "sync/locked";
        scenario.files->withhold(locked, c.mode);
        std::filesystem::remove(scenario.engine / FaultScenario::keptFile);
        testing::writeFile(scenario.engine / "sync/fresh.txt", "fresh");

        scenario.engine.client().requestLocalScan("test");
        ASSERT_TRUE(scenario.engine.waitForLine("Local scan (test): 1 sent, 1 deleted.", faultTimeout))
            << ::testing::PrintToString(scenario.engine.logLines());
        // Run here, to its end: a pass that rightly sends nothing says nothing.
        TaskControl task(sharedWorkerPool().get_executor());
        testing::runTask(SyncClientProbe(scenario.engine.client()).scanLocalChanges("again", task));
        ASSERT_TRUE(scenario.server.waitForMessage([](const auto& m) { return testing::isPutOf(m, "fresh.txt"); }));
        std::vector<std::string> deleted;
        for (const auto& message : scenario.server.messages())
            if (testing::isDeleteMessage(message))
                deleted.push_back(std::string(message.json.at("path").as_string()));
        EXPECT_EQ(deleted, std::vector<std::string>{"keep.txt"});

        // Readable again: nothing was forgotten, and changes inside go out as usual.
        scenario.files->withhold(locked, 0755);
        const auto known = scenario.engine.client().bookkeeping().knownManifest;
        EXPECT_TRUE(known.contains("locked/a.txt"));
        EXPECT_TRUE(known.contains("locked/deep/b.txt"));
        testing::writeFile(locked / "deep/b.txt", "changed");
        scenario.engine.client().requestLocalScan("readable");
        ASSERT_TRUE(scenario.engine.waitForLine("Local scan (readable): 1 sent, 0 deleted.", faultTimeout));
        EXPECT_TRUE(
            scenario.server.waitForMessage([](const auto& m) { return testing::isPutOf(m, "locked/deep/b.txt"); }));
        scenario.expectGoodPutLands();
        EXPECT_EQ(scenario.unexpectedChanges(testing::within({"sync/locked", "sync/keep.txt", "sync/fresh.txt"})),
                  std::vector<std::string>{});
    }
}

// A delete under a folder that cannot be walked fails and says so, and keeps its keys: forgotten
// while the file is still there, the file would go back to the server from the first scan that
// can see it again, undoing the delete without a word. Where the folder can be walked, any
// spelling of the name is found without listing it.
TEST(FaultPermissionsTest, DeleteUnderAFolderThatCannotBeWalkedFailsAndKeepsItsKeys) {
    struct Case {
        const char* name;
        mode_t mode;
        bool deleted;
    };
    const std::vector<std::string> sent = {"locked/f.txt", "locked/cafe\u0301.txt"};
    const std::vector<std::string> onDisk = {"sync/locked/f.txt", "sync/locked/caf\u00e9.txt"};
    for (const Case& c : {Case{"no access", 0, false}, Case{"cannot be entered", 0600, false},
                          Case{"cannot be written", 0500, false}, Case{"cannot be listed", 0300, true}}) {
        SCOPED_TRACE(c.name);
        FaultScenario scenario;
        for (const std::string& file : onDisk)
            testing::writeFile(scenario.engine / file, "local");
        scenario.connect();
        const auto locked = scenario.engine / "sync/locked";
        const auto knownBefore = scenario.engine.client().bookkeeping().knownManifest;
        scenario.files->withhold(locked, c.mode);
        for (const std::string& path : sent)
            scenario.server.sendText(R"({"type":"delete","path":")" + path + R"("})");
        for (const std::string& path : sent) {
            const std::string line =
                c.deleted ? "Deleted remote " + path : "Remote delete failed " + path + ": Permission denied";
            ASSERT_TRUE(scenario.engine.waitForLine(line, faultTimeout))
                << ::testing::PrintToString(scenario.engine.logLines());
        }
        if (c.deleted) {
            EXPECT_FALSE(std::filesystem::exists(locked)) << "emptied, so removed";
        } else {
            scenario.files->withhold(locked, 0755);
        }
        const auto known = scenario.engine.client().bookkeeping().knownManifest;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(known.contains(sent[i]), !c.deleted) << sent[i];
            EXPECT_EQ(std::filesystem::exists(scenario.engine / onDisk[i]), !c.deleted) << onDisk[i];
        }
        if (!c.deleted) {
            EXPECT_EQ(known, knownBefore);
        }

        // Nothing goes back to the server once the folder opens again.
        TaskControl task(sharedWorkerPool().get_executor());
        testing::runTask(SyncClientProbe(scenario.engine.client()).scanLocalChanges("open again", task));
        scenario.expectGoodPutLands();
        for (const auto& message : scenario.server.messages())
            EXPECT_FALSE(testing::isPutOf(message, sent[0]) || testing::isPutOf(message, "locked/caf\u00e9.txt") ||
                         testing::isDeleteMessage(message))
                << message.text;
    }
}

// What the engine's file operations meet in `root`/locked, in the order they are tried: each
// outcome as its error's message, or "ok".
std::vector<std::string> outcomesIn(const FileSystem& files, const std::filesystem::path& root) {
    std::vector<std::string> outcomes;
    const auto note = [&](std::error_code error) { outcomes.push_back(error ? error.message() : "ok"); };
    const auto names = [](std::string_view rel) { return PathRules::components(rel); };
    note(SafeFs::statBeneath(files, root, names("locked/f.txt")).error());
    note(SafeFs::statBeneath(files, root, names("locked/cafe\u0301.txt")).error());
    note(files.checkListable(root / "locked"));
    const Result<Fd> opened = files.openFolder(root);
    note(opened.error());
    if (opened) {
        const Result<Fd> below = files.openFolderBelow(opened->get(), "locked/");
        note(below.error());
        if (below)
            note(files.list(below->get()).error());
    }
    Result<SafeFs::Entry> fresh = SafeFs::locate(files, root, names("locked/fresh.txt"), SafeFs::Parents::mustExist);
    note(fresh.error());
    if (fresh)
        note(SafeFs::replaceFile(files, fresh->directory.get(), fresh->name, "new", "fresh.txt.tmp.1", nullptr));
    Result<SafeFs::Entry> old = SafeFs::locate(files, root, names("locked/f.txt"), SafeFs::Parents::mustExist);
    note(old.error());
    if (old)
        note(SafeFs::removeItem(files, old->directory.get(), old->name));
    return outcomes;
}

// The superuser's file capabilities let it past any permission; given up in a child process, which
// has only the thread that forked it, they are gone for good there.
bool dropFileCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        const unsigned bit = 1u << (capability % 32);
        data[capability / 32].effective &= ~bit;
        data[capability / 32].permitted &= ~bit;
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

// `outcomesIn` on the real folder with its real permissions, run without the capabilities that
// pass over them; nothing when permissions do not bind even so.
std::optional<std::vector<std::string>> realOutcomes(const std::filesystem::path& root, bool withheld) {
    int pipe[2];
    if (::pipe(pipe) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        std::string report = "skipped";
        const bool dropped = dropFileCapabilities();
        if (dropped && (!withheld || ::access((root / "locked").c_str(), R_OK | W_OK | X_OK) != 0)) {
            report.clear();
            for (const std::string& outcome : outcomesIn(platformFileSystem(), root))
                report += outcome + "\n";
        }
        const ssize_t written = ::write(pipe[1], report.data(), report.size());
        ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    ::close(pipe[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t count; (count = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(count));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || report == "skipped")
        return std::nullopt;
    std::vector<std::string> outcomes;
    for (std::size_t start = 0, end; (end = report.find('\n', start)) != std::string::npos; start = end + 1)
        outcomes.push_back(report.substr(start, end - start));
    return outcomes;
}

TEST(FaultPermissionsTest, StandInRefusesWhatRealPermissionsRefuse) {
    for (const unsigned mode : {0u, 0300u, 0500u, 0600u, 0700u}) {
        SCOPED_TRACE(mode);
        const auto seed = [](const std::filesystem::path& root) {
            testing::writeFile(root / "locked/f.txt", "f");
            testing::writeFile(root / "locked/caf\u00e9.txt", "c");
        };
        testing::TempDir real;
        seed(real.path());
        ASSERT_EQ(::chmod((real / "locked").c_str(), mode), 0);
        const auto expected = realOutcomes(real.path(), mode != 0700);
        ::chmod((real / "locked").c_str(), 0700);
        if (!expected)
            GTEST_SKIP() << "permissions do not bind in a child process here";

        testing::TempDir standIn;
        seed(standIn.path());
        testing::FaultyFileSystem files(platformFileSystem());
        files.withhold(standIn / "locked", mode);
        EXPECT_EQ(outcomesIn(files, standIn.path()), *expected);
    }
}

}  // namespace
}  // namespace zarnith
