// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sync/ReadError.h"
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

// The injected EFBIG failure should refuse both puts, one replacing the kept file and one creating
// a file under a new folder, so the test waits for the refusal line to be counted twice. The
// expected text comes from describe() on the same error code, so it follows that function's
// wording.
TEST(FaultDiskTest, WriteRefusedByTheFileSizeLimitLeavesTheOldFileWhole) {
    FaultScenario scenario;
    scenario.connect();
    const std::string large(256 * 1024, 'L');
    const std::string refused =
        "Ignored bad server message: " + describe(std::error_code(EFBIG, std::system_category()));
    scenario.files->failNth(testing::FileOp::write, 1, std::errc::file_too_large, 2);
    scenario.server.sendText(putMessage("keep.txt", large, 1'900'000'000'000'000'000));
    scenario.server.sendText(putMessage("new/large.txt", large, 1'900'000'000'000'000'000));
    ASSERT_TRUE(eventually([&] { return scenario.engine.countLines(refused) == 2; }, faultTimeout))
        << ::testing::PrintToString(scenario.engine.logLines());
    // The folder made on the way for the refused file may stay; no file, whole or partial, does.
    EXPECT_EQ(scenario.unexpectedChanges(testing::within({"sync/new"})), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(scenario.engine / "sync/new/large.txt"));
    // The manifest entry for keep.txt must still equal the modification time of the file on disk,
    // which shows the refused write changed neither the bookkeeping nor the file.
    EXPECT_EQ(scenario.engine.client().bookkeeping().knownManifest.at("keep.txt"),
              SyncClient::mtimeNs(scenario.engine / FaultScenario::keptFile));

    // Once the disk takes it, the same put is written.
    scenario.expectGoodPutLands();
    scenario.server.sendText(putMessage("keep.txt", large, 1'900'000'000'000'000'000));
    ASSERT_TRUE(scenario.engine.waitForLine("Received keep.txt", faultTimeout));
    EXPECT_EQ(testing::readFile(scenario.engine / FaultScenario::keptFile), large);
    // A single connection shows that the refused writes were logged as bad messages without
    // dropping the link to the server.
    EXPECT_EQ(scenario.server.connectionCount(), 1u);
}

// The writer appends every 5 ms, so each 300 ms settle window sees the file change. After three
// such attempts the read gives up with keptChanging instead of uploading a partial copy.
TEST(FaultDiskTest, FileThatKeepsGrowingIsNotUploadedUntilItHoldsStill) {
    SyncRuntime runtime = testing::unwatchedRuntime();
    // Each attempt needs the file to hold still this long; the writer below changes it far more often.
    runtime.timing.stableReadSettle = 300ms;
    runtime.timing.stableReadRetry = 50ms;
    runtime.timing.stableReadAttempts = 3;
    FaultScenario scenario(runtime);
    scenario.connect();
    const auto growing = scenario.engine / "sync/grow.txt";
    testing::writeFile(growing, "start\n");
    std::string written = "start\n";
    const std::string failed = "Send failed for grow.txt: " + describe(ReadError::keptChanging);
    {
        // The jthread asks its loop to stop and joins when the enclosing block ends. Until then
        // only this thread writes to the written string, so it holds the full contents before the
        // second scan runs.
        std::jthread writer([&](std::stop_token stop) {
            std::FILE* file = std::fopen(growing.c_str(), "ab");
            for (int i = 0; !stop.stop_requested(); ++i) {
                const std::string line = "line " + std::to_string(i) + "\n";
                std::fputs(line.c_str(), file);
                std::fflush(file);
                written += line;
                std::this_thread::sleep_for(5ms);
            }
            std::fclose(file);
        });
        scenario.engine.client().requestLocalScan("test");
        ASSERT_TRUE(scenario.engine.waitForLine(failed, faultTimeout))
            << ::testing::PrintToString(scenario.engine.logLines());
        EXPECT_FALSE(scenario.engine.hasLine("Sent grow.txt"));
    }
    // Every message the server got is checked, because a put from an attempt that read the file
    // while it was still growing would carry only part of it.
    for (const auto& message : scenario.server.messages())
        EXPECT_FALSE(testing::isPutOf(message, "grow.txt")) << "a half-written file went out";

    // Once the writer has stopped, the file holds still, so the new scan sends exactly this one
    // file. Its hash must cover every line that was appended.
    scenario.engine.client().requestLocalScan("test");
    ASSERT_TRUE(scenario.engine.waitForLine("Local scan (test): 1 sent, 0 deleted.", faultTimeout));
    const auto put = scenario.server.waitForMessage([](const auto& m) { return testing::isPutOf(m, "grow.txt"); });
    ASSERT_TRUE(put);
    EXPECT_EQ(put->json.at("hash").as_string(), SyncClient::sha256Hex(written)) << "the whole file, as last written";
    scenario.expectGoodPutLands();
    EXPECT_EQ(scenario.unexpectedChanges(testing::within({"sync/grow.txt"})), std::vector<std::string>{});
}

TEST(FaultDiskTest, SyncFolderDeletedAndMadeAgainIsNoDeletionOfEveryFile) {
    // Both orders are run: replacing the folder after a scan has found it missing, and replacing
    // it before any scan saw it gone. Neither may lead to deletions on the server.
    for (const bool noticedMissing : {true, false}) {
        SCOPED_TRACE(noticedMissing ? "a scan found it missing" : "made again before any scan");
        FaultScenario scenario(testing::EngineHarness::runtimeWith(testing::fastTiming()));
        scenario.connect();
        const auto folder = scenario.engine / "sync";
        // Taken away in one step: a pass that ran while it was being emptied file by file would
        // rightly report those files deleted.
        std::filesystem::rename(folder, scenario.engine / "deleted");
        std::filesystem::remove_all(scenario.engine / "deleted");
        if (noticedMissing) {
            scenario.engine.client().requestLocalScan("test");
            ASSERT_TRUE(scenario.engine.waitForLine(
                "Sync folder is missing or unreadable; no deletions are sent until it is back.", faultTimeout));
        }
        std::filesystem::create_directory(folder);
        testing::writeFile(folder / "new.txt", "made in the new folder");
        scenario.engine.client().requestLocalScan("test");
        // Waiting for the put of new.txt shows that the scan after the folder came back went
        // through and treated the new folder's contents as uploads.
        ASSERT_TRUE(
            scenario.server.waitForMessage([](const auto& m) { return testing::isPutOf(m, "new.txt"); }, faultTimeout))
            << ::testing::PrintToString(scenario.engine.logLines());

        const std::string forgotten =
            "Sync folder was replaced; 2 file(s) missing from it were not deleted on the server.";
        EXPECT_TRUE(scenario.engine.waitForLine(forgotten, faultTimeout))
            << ::testing::PrintToString(scenario.engine.logLines());
        // One more pass, run to its end here: a deletion would go out before its uploads.
        TaskControl task(sharedWorkerPool().get_executor());
        testing::runTask(SyncClientProbe(scenario.engine.client()).scanLocalChanges("check", task));
        // A file written after the extra pass has to reach the server without another explicit
        // scan, which shows the watcher follows the new folder.
        testing::writeFile(folder / "later.txt", "saved after the folder came back");
        EXPECT_TRUE(scenario.server.waitForMessage([](const auto& m) { return testing::isPutOf(m, "later.txt"); },
                                                   faultTimeout))
            << "the watcher follows the new folder " << ::testing::PrintToString(scenario.engine.logLines());
        // Any delete message from any of these passes fails the test and prints its text.
        for (const auto& message : scenario.server.messages())
            EXPECT_FALSE(testing::isDeleteMessage(message)) << message.text;
        // The replacement warning must appear only once, even though the extra pass scanned the
        // folder again.
        EXPECT_EQ(scenario.engine.countLines(forgotten), 1u);
        scenario.expectGoodPutLands();
        EXPECT_EQ(scenario.unexpectedChanges(testing::within({"sync"})), std::vector<std::string>{});
        EXPECT_EQ(scenario.server.connectionCount(), 1u);
    }
}

}  // namespace
}  // namespace zarnith
