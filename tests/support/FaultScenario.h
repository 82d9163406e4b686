// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/EngineHarness.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TreeSnapshot.h"

namespace zarnith::testing {

// Waits in fault tests are for events, never for speed: long enough for a loaded, sanitised run.
inline constexpr std::chrono::seconds faultTimeout{60};

// A server `put` of `content` for `path` with its hash.
std::string putMessage(std::string_view path, std::string_view content, std::int64_t mtimeNs);

bool isPutOf(const ReceivedMessage& message, std::string_view path);
bool isDeleteMessage(const ReceivedMessage& message);

// Fast timings, no folder watcher: the test starts every scan itself.
SyncRuntime unwatchedRuntime();

// A running engine and its server, with a few files in the sync folder and one beside it, and a
// picture of all of them taken once connected. The engine's file operations go through `files`,
// which fails only what the test tells it to. After a fault, the test asks whether the engine
// still works (`expectGoodPutLands`) and whether anything it did not intend changed
// (`unexpectedChanges`).
class FaultScenario {
public:
    explicit FaultScenario(SyncRuntime runtime = unwatchedRuntime(), LoopbackServerOptions options = {});

    // The files every scenario starts with, relative to the harness's folder.
    static constexpr std::string_view keptFile = "sync/keep.txt";
    static constexpr std::string_view nestedFile = "sync/dir/nested.txt";
    static constexpr std::string_view outsideFile = "outside/untouched.txt";

    // Starts the engine, waits for its greeting, and takes the picture.
    void connect();
    void takeSnapshot() { before = TreeSnapshot::take(engine.folder()); }
    // Waits until the engine has reported "Connected." `count` times in all.
    bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout = faultTimeout);
    bool waitForLineStartingWith(std::string_view prefix, std::chrono::milliseconds timeout = faultTimeout);
    std::size_t countLinesStartingWith(std::string_view prefix) const;

    // Pushes a put of a new file below "after-fault/" and checks that it is written with its time.
    void expectGoodPutLands();
    // Paths changed since the picture, other than those `expected` accepts (relative to the
    // harness's folder, "sync/..." for the sync folder) and the files of expectGoodPutLands().
    std::vector<std::string> unexpectedChanges(const std::function<bool(std::string_view)>& expected = {}) const;

    std::shared_ptr<FaultyFileSystem> files = std::make_shared<FaultyFileSystem>();
    LoopbackServer server;
    EngineHarness engine;
    TreeSnapshot before;

private:
    int goodPuts_ = 0;
};

}  // namespace zarnith::testing
