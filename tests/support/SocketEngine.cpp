// SPDX-License-Identifier: Apache-2.0
#include "tests/support/SocketEngine.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace zarnith::testing {

// Only the two verification delays differ from fastTiming; every other timing keeps its fast
// value.
SyncRuntime SocketEngine::quietRuntime() {
    SyncRuntime runtime = EngineHarness::runtimeWith(fastTiming());
    runtime.timing.verificationGate = std::chrono::hours(1);
    runtime.timing.delayedVerification = std::chrono::hours(1);
    return runtime;
}

namespace {

// With the folder watcher off, only pushed messages drive the engine, and its connections are
// opened through `sockets`.
SyncRuntime onSockets(SyncRuntime runtime, FakeWebSockets& sockets) {
    runtime.watchFolder = false;
    runtime.webSocketOpener = sockets.opener();
    return runtime;
}

}  // namespace

// `sockets` is declared before `harness`, so it is already constructed when its opener is handed
// to the harness here.
SocketEngine::SocketEngine(SyncRuntime runtime, std::filesystem::path syncFolder)
    : harness("ws://127.0.0.1:9/ws", onSockets(std::move(runtime), sockets), std::move(syncFolder)) {}

bool SocketEngine::start() {
    harness.client().start();
    // Needs the first connection and then the engine idle on it; a timeout in either wait gives
    // false.
    return sockets.waitForConnections(1) && waitUntilIdle();
}

bool SocketEngine::waitUntilIdle() {
    const auto socket = sockets.latest();
    return socket && socket->waitUntilIdle();
}

std::vector<std::string> SocketEngine::push(const std::string& text) {
    // Counts the log lines already present so only those logged while this push was handled are
    // returned; the min keeps the erase in range if the log has shrunk.
    const std::size_t before = harness.logLines().size();
    socket().push(text);
    EXPECT_TRUE(waitUntilIdle()) << "the engine did not take what was pushed: " << text.substr(0, 200);
    std::vector<std::string> lines = harness.logLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())));
    return lines;
}

std::vector<std::string> SocketEngine::push(const boost::json::object& message) {
    return push(boost::json::serialize(message));
}

std::vector<std::string> SocketEngine::sentAfterGreeting() const {
    // The first message sent on the latest socket is treated as the greeting and dropped; a socket
    // must already exist.
    std::vector<std::string> sent = sockets.latest()->sent();
    if (!sent.empty())
        sent.erase(sent.begin());
    return sent;
}

}  // namespace zarnith::testing
