// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>

#include "sync/SyncClient.h"

namespace zarnith {

// The engine's inner operations, called directly. It exists for the fuzz target and the
// benchmarks: they run one operation per input or per iteration, synchronously, where starting an
// engine each time would cost the fuzzer its speed and the timings their meaning. Tests drive a
// started engine through its connection instead (see SocketEngine); the few that call in here do
// so where the outcome they check shows nothing they could wait for (a pass that finds nothing to
// do, a verification that rightly sends nothing), and say so.
class SyncClientProbe {
public:
    explicit SyncClientProbe(SyncClient& engine) : engine_(engine) {}

    Manifest buildManifest() { return engine_.buildManifest(); }
    ContentHashes buildContentHashCache(const Manifest& manifest) const {
        return engine_.buildContentHashCache(manifest);
    }
    asio::awaitable<std::error_code> sendHello(std::shared_ptr<WebSocketConnection> socket) {
        return engine_.sendHello(std::move(socket));
    }
    asio::awaitable<void> handleMessage(std::string text, TaskControl& task) {
        return engine_.handleMessage(std::move(text), task);
    }
    asio::awaitable<void> scanLocalChanges(std::string reason, TaskControl& task) {
        return engine_.scanLocalChanges(std::move(reason), task);
    }
    void restoreBookkeeping(const SyncClient::Bookkeeping& state) { engine_.restoreBookkeeping(state); }
    asio::awaitable<void> maybeVerifyRecentUploads(TaskControl& task) { return engine_.maybeVerifyRecentUploads(task); }
    asio::awaitable<Result<Manifest>> fetchServerManifest() { return engine_.fetchServerManifest(); }
    bool shouldStopForOfflineWatchdog() { return engine_.shouldStopForOfflineWatchdog(); }
    void stopBecauseOfflineWatchdog() { engine_.stopBecauseOfflineWatchdog(); }

private:
    SyncClient& engine_;
};

}  // namespace zarnith
