// SPDX-License-Identifier: Apache-2.0
// The engine's sends failing at each point in turn, through connections held in memory: whatever
// send fails, the connection is dropped and made again, and no file is taken for sent that the
// server never got.
#include <gtest/gtest.h>

#include <set>

#include <boost/json/parse.hpp>

#include "tests/support/EngineHarness.h"
#include "tests/support/FakeWebSocket.h"

namespace zarnith {
namespace {

using testing::EngineHarness;
using testing::FakeWebSockets;

// The paths of the puts among `sent`.
std::multiset<std::string> putPaths(const std::vector<std::string>& sent) {
    std::multiset<std::string> paths;
    for (const std::string& text : sent) {
        const boost::json::object message = boost::json::parse(text).as_object();
        if (message.at("type") == "put")
            paths.emplace(message.at("path").as_string());
    }
    return paths;
}

struct Engine {
    FakeWebSockets sockets;
    EngineHarness harness;

    Engine() : harness("ws://127.0.0.1:9/ws", runtime(sockets)) {}

    static SyncRuntime runtime(FakeWebSockets& sockets) {
        SyncRuntime runtime = EngineHarness::runtimeWith(testing::fastTiming());
        runtime.watchFolder = false;
        runtime.webSocketOpener = sockets.opener();
        return runtime;
    }
};

TEST(SendFailureTest, AFailedGreetingIsMadeAgainOnANewConnection) {
    Engine engine;
    engine.sockets.failSend(1);
    engine.harness.client().start();
    ASSERT_TRUE(engine.harness.waitForLine("Connected."));
    EXPECT_EQ(engine.sockets.connectionCount(), 2u);
    EXPECT_TRUE(engine.harness.hasLine("Connection error: " + make_error_code(std::errc::connection_reset).message()));
    const std::vector<std::string> sent = engine.sockets.latest()->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(boost::json::parse(sent[0]).at("type"), "hello");
}

TEST(SendFailureTest, AFileWhosePutFailsIsSentOnceTheConnectionIsBack) {
    const std::set<std::string> files = {"a.txt", "b.txt", "c.txt"};
    for (std::size_t failing = 1; failing <= files.size(); ++failing) {
        SCOPED_TRACE("put " + std::to_string(failing) + " fails");
        Engine engine;
        engine.harness.client().start();
        ASSERT_TRUE(engine.harness.waitForLine("Connected."));
        for (const std::string& name : files)
            testing::writeFile(engine.harness / ("sync/" + name), name);
        engine.sockets.failSend(failing);
        engine.harness.client().requestLocalScan("changes");
        ASSERT_TRUE(engine.sockets.waitForConnections(2));
        ASSERT_TRUE(testing::eventually([&] { return engine.harness.countLines("Connected.") == 2; }));
        EXPECT_GE(putPaths(engine.sockets.allSent()).size(), failing - 1);

        // What the failed connection took in counts as sent; the rest goes now, each file once.
        engine.harness.client().requestLocalScan("again");
        ASSERT_TRUE(testing::eventually([&] { return putPaths(engine.sockets.allSent()).size() == files.size(); }));
        const std::multiset<std::string> all = putPaths(engine.sockets.allSent());
        EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), files);
        EXPECT_EQ(all.size(), files.size()) << "a file was sent twice";
        const SyncClient::Bookkeeping book = engine.harness.client().bookkeeping();
        EXPECT_EQ(book.knownManifest.size(), files.size());
        EXPECT_EQ(book.pendingServerVerify.size(), files.size());
    }
}

}  // namespace
}  // namespace zarnith
