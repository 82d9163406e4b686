// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/FaultScenario.h"

namespace zarnith {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FaultScenario;
using testing::faultTimeout;
using testing::putMessage;

// A put that would overwrite the kept file with newer content, had it arrived whole.
const std::string overwritingPut = putMessage("keep.txt", std::string(300, 'X'), 1'900'000'000'000'000'000);

struct CutCase {
    const char* name;
    std::string bytes;  // what the server gets out before it cuts the connection
};

std::vector<CutCase> cutCases() {
    const std::string frame = testing::serverFrame(overwritingPut);
    const std::size_t header = testing::serverFrameHeader(overwritingPut.size()).size();
    const std::string firstHalf = overwritingPut.substr(0, overwritingPut.size() / 2);
    return {
        {"inside the frame header", frame.substr(0, 1)},
        {"after the frame header", frame.substr(0, header)},
        {"inside the payload", frame.substr(0, header + overwritingPut.size() / 2)},
        {"one byte short", frame.substr(0, frame.size() - 1)},
        {"between two frames of one message", testing::serverFrame(firstHalf, false)},
    };
}

TEST(FaultWireTest, ConnectionCutInsideAMessageIsAConnectionErrorAndNothingElse) {
    for (const CutCase& c : cutCases()) {
        SCOPED_TRACE(c.name);
        FaultScenario scenario;
        scenario.connect();
        scenario.server.sendRawThenCut(c.bytes);
        ASSERT_TRUE(scenario.waitForConnections(2));
        EXPECT_EQ(scenario.countLinesStartingWith("Connection error: "), 1u);
        EXPECT_EQ(scenario.engine.statusReports(), (std::vector<bool>{true, false, true}));
        scenario.expectGoodPutLands();
        EXPECT_EQ(scenario.unexpectedChanges(), std::vector<std::string>{});
        EXPECT_EQ(scenario.countLinesStartingWith("Ignored"), 0u) << "no piece of the message was handled";
    }
}

// The client's limit. Under ThreadSanitizer, streaming 256 MiB through instrumented code takes
// 22-26 s and 1.1 GB; a smaller limit is refused the same way.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t messageLimit = 8 * 1024 * 1024;
#else
constexpr std::size_t messageLimit = SyncTiming{}.maxIncomingMessage;
#endif

// A put over the client's limit, streamed so that neither side ever holds it: if it were taken,
// it would overwrite the kept file.
testing::StreamedMessage oversizePut(std::uint64_t limit, std::uint64_t frameSize) {
    testing::StreamedMessage message;
    message.prefix = R"({"type":"put","path":"keep.txt","mtime_ns":1900000000000000000,"data":")";
    message.suffix = R"("})";
    const std::uint64_t frame = message.prefix.size() + message.suffix.size();
    const std::uint64_t data = (limit + 1 - frame + 3) / 4 * 4;  // whole base64 quads, one byte over at least
    message.size = frame + data;
    message.frameSize = frameSize;
    return message;
}

TEST(FaultWireTest, MessageOverTheLimitIsRefusedAndTheClientConnectsAgain) {
    struct Case {
        const char* name;
        std::uint64_t frameSize;
    };
    const Case cases[] = {{"announced in one frame", 0}, {"growing past the limit frame by frame", 1 << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncRuntime runtime = testing::unwatchedRuntime();
        runtime.timing.maxIncomingMessage = messageLimit;
        FaultScenario scenario(runtime);
        scenario.connect();
        scenario.server.streamMessage(oversizePut(messageLimit, c.frameSize));
        ASSERT_TRUE(scenario.waitForConnections(2)) << ::testing::PrintToString(scenario.engine.logLines());
        EXPECT_EQ(scenario.countLinesStartingWith("Connection error: "), 1u)
            << ::testing::PrintToString(scenario.engine.logLines());
        const auto lines = scenario.engine.logLines();
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [](const std::string& line) {
                                   return line.starts_with("Connection error: ") &&
                                          line.find("limit") != std::string::npos;
                               }),
                  lines.end())
            << "the error names the size limit";
        // The client may drain the rest before it lets go of the connection; it never keeps it.
        ASSERT_TRUE(scenario.server.waitForStreamEnd());
        scenario.expectGoodPutLands();
        EXPECT_EQ(scenario.unexpectedChanges(), std::vector<std::string>{});
    }
}

// The client counts itself connected once it has the answer to its handshake, which may come
// before the server has taken the new connection in (as after a refused message, while the
// server's thread still streams to the old one). A message sent then is for the new connection.
TEST(FaultWireTest, PutSentWhileTheServerIsStillTakingInTheConnectionArrives) {
    FaultScenario scenario;
    scenario.server.holdAdmissions(true);
    scenario.connect();
    const std::int64_t mtime = 1'650'000'000'000'000'000;
    scenario.server.sendText(putMessage("after-fault/early.txt", "early", mtime));
    scenario.server.holdAdmissions(false);
    ASSERT_TRUE(scenario.engine.waitForLine("Received after-fault/early.txt", faultTimeout));
    EXPECT_EQ(testing::readFile(scenario.engine / "sync/after-fault/early.txt"), "early");
    scenario.expectGoodPutLands();
    EXPECT_EQ(scenario.unexpectedChanges(), std::vector<std::string>{});
}

TEST(FaultWireTest, FloodOfPutsIsAppliedWholeAndTheEngineStaysResponsive) {
    constexpr int count = 10'000;
    FaultScenario scenario;
    scenario.connect();
    const auto nameOf = [](int i) {
        std::string number = std::to_string(i);
        return "flood/" + std::string(5 - number.size(), '0') + number + ".txt";
    };
    const auto timeOf = [](int i) { return (1'700'000'000LL + i) * 1'000'000'000LL; };
    for (int i = 0; i < count; ++i)
        scenario.server.sendText(putMessage(nameOf(i), std::to_string(i), timeOf(i)));
    ASSERT_TRUE(scenario.engine.waitForLine("Received " + nameOf(count - 1), 300s));

    EXPECT_EQ(scenario.countLinesStartingWith("Received flood/"), std::size_t(count));
    for (int i = 0; i < count; ++i) {
        const auto file = scenario.engine / ("sync/" + nameOf(i));
        ASSERT_EQ(testing::readFile(file), std::to_string(i)) << nameOf(i);
        ASSERT_EQ(SyncClient::mtimeNs(file), timeOf(i)) << nameOf(i);
    }
    EXPECT_EQ(scenario.server.connectionCount(), 1u);
    EXPECT_EQ(scenario.countLinesStartingWith("Connection error: "), 0u);

    // Still answering: a local change goes out, and the received files are not sent back.
    testing::writeFile(scenario.engine / "sync/local.txt", "local");
    scenario.engine.client().requestLocalScan("test");
    ASSERT_TRUE(scenario.engine.waitForLine("Local scan (test): 1 sent, 0 deleted.", faultTimeout));
    EXPECT_TRUE(scenario.server.waitForMessage([](const auto& m) { return testing::isPutOf(m, "local.txt"); }));
    scenario.expectGoodPutLands();
    EXPECT_EQ(scenario.unexpectedChanges(testing::within({"sync/flood", "sync/local.txt"})),
              std::vector<std::string>{});
}

TEST(FaultWireTest, ServerThatNeverCompletesTheHandshakeIsGivenUpOnAtTheDeadline) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        SyncRuntime runtime = testing::unwatchedRuntime();
        runtime.timing.handshakeTimeout = 1s;
        FaultScenario scenario(runtime, {.tls = tls});
        scenario.takeSnapshot();
        scenario.server.stallConnections(true);
        scenario.engine.client().start();
        ASSERT_TRUE(eventually([&] { return scenario.server.stalledConnectionCount() >= 2; }, faultTimeout))
            << "each attempt ends at its deadline and the next one begins";
        const auto lines = scenario.engine.logLines();
        const auto error = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string& line) { return line.starts_with("Connection error: "); });
        ASSERT_NE(error, lines.end());
        EXPECT_NE(error->find("timed out"), std::string::npos) << *error;
        EXPECT_FALSE(scenario.engine.hasLine("Connected."));

        scenario.server.stallConnections(false);
        ASSERT_TRUE(scenario.waitForConnections(1)) << ::testing::PrintToString(scenario.engine.logLines());
        scenario.expectGoodPutLands();
        EXPECT_EQ(scenario.unexpectedChanges(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace zarnith
