// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "protocol/Base64.h"
#include "sync/StagedFile.h"
#include "tests/support/FaultScenario.h"

namespace zarnith {
namespace {

namespace fs = std::filesystem;
using testing::FaultScenario;
using testing::faultTimeout;
using testing::FileOp;

constexpr std::int64_t newer = 1'900'000'000'000'000'000;

fs::path stagingFolder(const FaultScenario& scenario) {
    return scenario.engine / ("sync/" + std::string(StagedFile::folderName));
}

// A put that the server streams in and that fails at one step must leave the kept file as it was,
// nothing staged behind, and an engine that takes the next put.
TEST(StreamedApplyTest, APutThatFailsAtAnyStepLeavesTheOldFileAndNothingStaged) {
    const std::string content(200'000, 'N');
    const std::string data = Base64::encode(content);
    struct Case {
        const char* name;
        std::string message;
        std::string line;  // what the engine says of it; empty: nothing
        std::errc writeFault = {};
    };
    const std::vector<Case> cases = {
        {"bad hash",
         R"({"type":"put","path":"keep.txt","mtime_ns":)" + std::to_string(newer) + R"(,"hash":")" +
             std::string(64, '0') + R"(","data":")" + data + R"("})",
         "Dropped keep.txt: hash mismatch."},
        {"older time", testing::putMessage("keep.txt", content, 1'000'000'000), ""},
        {"ignored path", testing::putMessage("keep.txt.tmp.1", content, newer), "Ignored malformed put message."},
        {"a write refused", testing::putMessage("keep.txt", content, newer),
         "Ignored bad server message: " + std::make_error_code(std::errc::no_space_on_device).message(),
         std::errc::no_space_on_device},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultScenario scenario;
        scenario.connect();
        if (c.writeFault != std::errc{})
            scenario.files->failNth(FileOp::write, 1, c.writeFault);
        scenario.server.sendText(c.message);
        if (!c.line.empty()) {
            EXPECT_TRUE(scenario.engine.waitForLine(c.line, faultTimeout))
                << ::testing::PrintToString(scenario.engine.logLines());
        }
        // Messages are applied in turn: once the next has landed, this one is done with.
        scenario.expectGoodPutLands();
        EXPECT_EQ(scenario.unexpectedChanges(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(stagingFolder(scenario)));
    }
}

// Members of a put come in no particular order; the data may arrive before anything that says
// where it goes.
TEST(StreamedApplyTest, APutIsTakenWithItsMembersInEveryOrder) {
    FaultScenario scenario;
    scenario.connect();
    std::array<int, 5> order = {0, 1, 2, 3, 4};
    int count = 0;
    do {
        const std::string path = "order/" + std::to_string(count++) + ".txt";
        const std::string content = "content of " + path;
        const std::array<std::string, 5> members = {
            R"("type":"put")",
            R"("path":")" + path + '"',
            R"("mtime_ns":)" + std::to_string(newer),
            R"("hash":")" + SyncClient::sha256Hex(content) + '"',
            R"("data":")" + Base64::encode(content) + '"',
        };
        std::string message = "{";
        for (const int member : order)
            message += (message.size() > 1 ? "," : "") + members[static_cast<std::size_t>(member)];
        scenario.server.sendText(message + "}");
    } while (std::next_permutation(order.begin(), order.end()));
    ASSERT_TRUE(scenario.engine.waitForLine("Received order/" + std::to_string(count - 1) + ".txt", faultTimeout));
    for (int i = 0; i < count; ++i) {
        const std::string path = "order/" + std::to_string(i) + ".txt";
        EXPECT_EQ(testing::readFile(scenario.engine / ("sync/" + path)), "content of " + path);
    }
    EXPECT_FALSE(fs::exists(stagingFolder(scenario)));
}

// A run that ended while a file was being received (a crash, a power cut) leaves it staged; the
// next start clears it, and never sends it.
TEST(StreamedApplyTest, FilesStagedByAnEarlierRunAreRemovedAtStart) {
    FaultScenario scenario;
    const fs::path leftover = stagingFolder(scenario) / "12345-1";
    fs::create_directories(leftover.parent_path());
    testing::writeFile(leftover, "half a file");
    scenario.connect();
    EXPECT_FALSE(fs::exists(stagingFolder(scenario)));
    const auto sent = scenario.server.messages();
    EXPECT_TRUE(std::none_of(sent.begin(), sent.end(),
                             [](const auto& m) { return m.text.find("half a file") != std::string::npos; }));
}

}  // namespace
}  // namespace zarnith
