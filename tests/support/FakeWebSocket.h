// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "sync/WebSocket.h"

namespace zarnith::testing {

// A connection held in memory, in the engine's place of a WebSocket to a server: what the engine
// sends is kept, what the test pushes is what the engine receives. A send can be made to fail as a
// broken connection fails it: that send and every one after it complete with the error, and the
// connection is closed.
class FakeWebSocket : public WebSocketConnection {
public:
    // Counts sends over the connections that share it; the `failAt`-th fails (0: none).
    struct SendCounter {
        std::mutex mutex;
        std::size_t sends = 0;
        std::size_t failAt = 0;
        std::error_code failure = make_error_code(std::errc::connection_reset);
    };

    explicit FakeWebSocket(std::shared_ptr<SendCounter> counter = std::make_shared<SendCounter>());

    std::shared_ptr<SendCompletion> queueText(std::string text) override;
    std::shared_ptr<SendCompletion> queueText(std::shared_ptr<MessageSource> source) override;
    asio::awaitable<Result<WebSocketMessage>> receive(std::shared_ptr<MessageSink> textSink) override;
    void close() override;
    bool hasMoreArrived() const override;

    // A text message from the server, received after those pushed before it.
    void push(std::string text);
    // Several at once: all have arrived before the engine takes the first.
    void push(const std::vector<std::string>& texts);
    // True once every pushed message has been taken and the engine waits in receive() again with
    // nothing queued: the engine handles one message whole before it asks for the next, so all
    // that the pushed messages make it do (files, log lines, bookkeeping, replies) is done then.
    // False on a timeout or once the connection is closed.
    bool waitUntilIdle(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    std::vector<std::string> sent() const;
    void clearSent();
    bool isClosed() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    bool isWaiting_ = false;  // the engine is in receive() and found nothing queued
    std::vector<std::string> sent_;
    std::deque<std::string> incoming_;
    bool closed_ = false;
    const std::shared_ptr<SendCounter> counter_;
};

// The test's side of every connection an engine opens: hand `opener()` to SyncRuntime::openWebSocket.
class FakeWebSockets {
public:
    using Opener = std::function<std::shared_ptr<WebSocketConnection>()>;

    // Counted over all connections from now on, the greeting of each included: the `count`-th
    // send fails with `failure`. 0: none fails.
    void failSend(std::size_t count, std::error_code failure = make_error_code(std::errc::connection_reset));
    Opener opener();

    std::size_t connectionCount() const;
    // The connection opened last; none before the first.
    std::shared_ptr<FakeWebSocket> latest() const;
    // Every message sent over every connection, in the order of the connections.
    std::vector<std::string> allSent() const;
    bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct Shared {
        mutable std::mutex mutex;
        std::vector<std::shared_ptr<FakeWebSocket>> connections;
        const std::shared_ptr<FakeWebSocket::SendCounter> counter = std::make_shared<FakeWebSocket::SendCounter>();
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace zarnith::testing
