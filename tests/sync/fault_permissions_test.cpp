// Faults that file permissions cause. Built as its own program (not part of sync_tests): its main
// gives up the capabilities that let the superuser ignore permissions before any thread starts,
// since capabilities belong to each thread and new threads copy them from the one that made them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/FaultScenario.h"
#include "tests/support/RunTask.h"

namespace zarnith {
namespace {

using namespace std::chrono_literals;
using testing::FaultScenario;
using testing::eventually;
using testing::faultTimeout;
using testing::putMessage;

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

// Whether a folder without permissions keeps this process out; when not, the test cannot show
// anything and says so instead of passing.
bool permissionsBind() {
    testing::TempDir probe;
    const auto locked = probe / "locked";
    std::filesystem::create_directory(locked);
    ::chmod(locked.c_str(), 0);
    const bool bound = ::access(locked.c_str(), R_OK) != 0;
    ::chmod(locked.c_str(), 0700);
    return bound;
}

#define SKIP_UNLESS_PERMISSIONS_BIND()                                                   \
    if (!permissionsBind())                                                              \
    GTEST_SKIP() << "this process ignores file permissions (capabilities not dropped)"

void setMode(const std::filesystem::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

TEST(FaultPermissionsTest, PutIntoAReadOnlyFolderFailsAndKeepsTheOldFile) {
    SKIP_UNLESS_PERMISSIONS_BIND();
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
        setMode(folder, 0555);
        scenario.takeSnapshot();
        const std::int64_t newer = 1'900'000'000'000'000'000;
        scenario.server.sendText(putMessage(c.existing, "from the server", newer));
        scenario.server.sendText(putMessage(c.fresh, "from the server", newer));
        ASSERT_TRUE(eventually([&] { return scenario.engine.countLines(refused) == 2; }, faultTimeout))
            << ::testing::PrintToString(scenario.engine.logLines());
        EXPECT_EQ(scenario.unexpectedChanges(), std::vector<std::string>{});
        EXPECT_NE(scenario.engine.client().bookkeeping().knownManifest.at(c.existing), newer);

        setMode(folder, 0755);
        scenario.expectGoodPutLands();
        scenario.server.sendText(putMessage(c.existing, "from the server", newer));
        ASSERT_TRUE(scenario.engine.waitForLine("Received " + std::string(c.existing), faultTimeout));
        EXPECT_EQ(testing::readFile(scenario.engine / "sync" / c.existing), "from the server");
        EXPECT_EQ(scenario.server.connectionCount(), 1u);
    }
}

TEST(FaultPermissionsTest, FoldersThatCannotBeReadAreNeitherScannedNorReportedDeleted) {
    SKIP_UNLESS_PERMISSIONS_BIND();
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
        setMode(locked, c.mode);
        std::filesystem::remove(scenario.engine / FaultScenario::keptFile);
        testing::writeFile(scenario.engine / "sync/fresh.txt", "fresh");

        scenario.engine.client().requestLocalScan("test");
        ASSERT_TRUE(scenario.engine.waitForLine("Local scan (test): 1 sent, 1 deleted.", faultTimeout))
            << ::testing::PrintToString(scenario.engine.logLines());
        TaskControl task(sharedWorkerPool().get_executor());
        testing::runTask(scenario.engine.client().scanLocalChanges("again", task));
        ASSERT_TRUE(scenario.server.waitForMessage([](const auto& m) { return testing::isPutOf(m, "fresh.txt"); }));
        std::vector<std::string> deleted;
        for (const auto& message : scenario.server.messages())
            if (testing::isDeleteMessage(message))
                deleted.push_back(std::string(message.json.at("path").as_string()));
        EXPECT_EQ(deleted, std::vector<std::string>{"keep.txt"});

        // Readable again: nothing was forgotten, and changes inside go out as usual.
        setMode(locked, 0755);
        const auto known = scenario.engine.client().bookkeeping().knownManifest;
        EXPECT_TRUE(known.contains("locked/a.txt"));
        EXPECT_TRUE(known.contains("locked/deep/b.txt"));
        testing::writeFile(locked / "deep/b.txt", "changed");
        scenario.engine.client().requestLocalScan("readable");
        ASSERT_TRUE(scenario.engine.waitForLine("Local scan (readable): 1 sent, 0 deleted.", faultTimeout));
        EXPECT_TRUE(scenario.server.waitForMessage([](const auto& m) { return testing::isPutOf(m, "locked/deep/b.txt"); }));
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
    SKIP_UNLESS_PERMISSIONS_BIND();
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
        setMode(locked, c.mode);
        for (const std::string& path : sent)
            scenario.server.sendText(R"({"type":"delete","path":")" + path + R"("})");
        for (const std::string& path : sent) {
            const std::string line = c.deleted ? "Deleted remote " + path : "Remote delete failed " + path + ": Permission denied";
            ASSERT_TRUE(scenario.engine.waitForLine(line, faultTimeout)) << ::testing::PrintToString(scenario.engine.logLines());
        }
        if (c.deleted) {
            EXPECT_FALSE(std::filesystem::exists(locked)) << "emptied, so removed";
        } else {
            setMode(locked, 0755);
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
        testing::runTask(scenario.engine.client().scanLocalChanges("open again", task));
        scenario.expectGoodPutLands();
        for (const auto& message : scenario.server.messages())
            EXPECT_FALSE(testing::isPutOf(message, sent[0]) || testing::isPutOf(message, "locked/caf\u00e9.txt") ||
                         testing::isDeleteMessage(message))
                << message.text;
    }
}

}  // namespace
}  // namespace zarnith

int main(int argc, char** argv) {
    // Before anything else: every thread started later inherits what this one holds.
    const bool dropped = zarnith::dropFileCapabilities();
    ::testing::InitGoogleTest(&argc, argv);
    if (!dropped)
        std::printf("Could not give up file capabilities; tests that need permissions to bind will be skipped.\n");
    return RUN_ALL_TESTS();
}
