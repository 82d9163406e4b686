// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "tests/support/EngineHarness.h"
#include "tests/support/FakeWebSocket.h"

namespace zarnith::testing {

// A started engine on a connection held in memory, with no folder watcher: the test pushes what the
// server says and, once the engine has handled it, looks at the folder, the log and bookkeeping().
class SocketEngine {
public:
    // Fast timings; the verification waits an hour, so that no manifest request runs unasked.
    static SyncRuntime quietRuntime();

    // The sync folder is `syncFolder` when given, else "sync" in the harness's temporary folder.
    explicit SocketEngine(SyncRuntime runtime = quietRuntime(), std::filesystem::path syncFolder = {});

    // Starts the engine and waits until it has greeted and waits for the server. False on a timeout.
    bool start();
    // Pushes server messages and waits until the engine has handled them all; returns the lines it
    // logged meanwhile. A timeout fails the test.
    std::vector<std::string> push(const std::string& text);
    std::vector<std::string> push(const boost::json::object& message);
    bool waitUntilIdle();

    SyncClient& client() { return harness.client(); }
    FakeWebSocket& socket() { return *sockets.latest(); }
    std::filesystem::path syncFolder() { return client().configuration().syncDir; }
    // Messages the engine sent since the greeting.
    std::vector<std::string> sentAfterGreeting() const;

    FakeWebSockets sockets;
    EngineHarness harness;
};

}  // namespace zarnith::testing
