// SPDX-License-Identifier: Apache-2.0
#include "sync/SyncClient.h"

#include <utility>

#include <boost/url/parse.hpp>

#include "protocol/MessageReader.h"
#include "protocol/Messages.h"
#include "protocol/Utf8.h"
#include "sync/HeapRelease.h"

namespace zarnith {
namespace {

// 1008, policy violation: what the server closes with when it does not know the token.
constexpr std::uint16_t tokenRefusedCode = 1008;

Disconnected disconnection(const WebSocketConnection& socket, bool greeted, std::error_code failure) {
    Disconnected ended{Disconnected::Reason::failed, failure.message()};
    if (const std::optional<std::uint16_t> code = socket.peerCloseCode())
        ended.reason =
            *code == tokenRefusedCode ? Disconnected::Reason::tokenRefused : Disconnected::Reason::closedByServer;
    else if (greeted)
        ended.reason = Disconnected::Reason::lost;
    return ended;
}

}  // namespace

asio::awaitable<void> SyncClient::runLoop(TaskControl& task) {
    if (!isParsableSyncUrl(config.syncUrl)) {
        log("Bad sync URL.");
        co_return;
    }
    const auto url = boost::urls::parse_uri(config.syncUrl);
    while (!task.isCancelled()) {
        auto socket =
            runtime_.webSocketOpener ? runtime_.webSocketOpener() : openWebSocket(executor, *url, transportOptions());
        std::error_code failure = co_await sendHello(socket);
        const bool greeted = !failure;
        if (!failure) {
            {
                std::lock_guard lock(mutex);
                offlineSince.reset();
            }
            // The greeting took memory in proportion to the folder; it is free again now.
            releaseFreedHeap();
            status(true);
            log("Connected.");
            bool reportStart = false;
            {
                std::lock_guard lock(mutex);
                reportStart = std::exchange(scanAfterGreeting, false);
            }
            // What the user did while the engine was not running goes out now, not at the next
            // safety rescan; the greeting listed it so that the server sends nothing back meanwhile.
            if (reportStart)
                requestLocalScan("start");
            failure = co_await receiveLoop(socket, task);
            if (!failure)
                continue;  // only cancellation ends the receive loop without an error
        }
        bool onPurpose = false;
        {
            std::lock_guard lock(mutex);
            onPurpose = std::exchange(reconnectRequested, false);
        }
        if (onPurpose && greeted) {
            closeSocket();
            socket->close();
            continue;
        }
        activity.report(disconnection(*socket, greeted, failure));
        status(false);
        log("Connection error: " + failure.message());
        closeSocket();
        socket->close();
        if (shouldStopForOfflineWatchdog()) {
            stopBecauseOfflineWatchdog();
            co_return;
        }
        co_await task.sleep(runtime_.timing.reconnectPause);
    }
}

asio::awaitable<std::error_code> SyncClient::sendHello(std::shared_ptr<WebSocketConnection> socket) {
    // A file made or changed while no connection was up has not reached the server. Greeting with
    // its present time makes the server ask for it (or keep it as a conflict copy beside a newer
    // edit) instead of overwriting it with what the server holds. Known files that are gone stay
    // listed as known: the next scan sends their deletions.
    const Manifest present = buildManifest();
    std::string hello;
    TaskHandle connectionTask;
    {
        std::lock_guard lock(mutex);
        Manifest greeting = fileIndex.knownManifest();
        for (const auto& [rel, mtime] : present) {
            const auto [known, added] = greeting.emplace(rel, mtime);
            if (!added && known->second < mtime)
                known->second = mtime;
        }
        hello = Messages::hello(config.token, config.syncName, greeting);
        connectionTask = mainTask;
    }

    // The greeting takes the first place in the socket's queue before any other task can see the
    // socket, so no upload overtakes it.
    auto greeting = socket->queueText(std::move(hello));
    {
        std::lock_guard lock(mutex);
        ws = socket;
    }
    // stop() may have cancelled the task and looked for a socket just before it was stored.
    if (connectionTask && connectionTask->isCancelled())
        socket->close();
    co_return co_await greeting->wait();
}

asio::awaitable<std::error_code> SyncClient::receiveLoop(std::shared_ptr<WebSocketConnection> socket,
                                                         TaskControl& task) {
    while (!task.isCancelled()) {
        // A text message is parsed as it arrives, so that a large put is never held as text.
        auto reader = std::make_shared<MessageReader>(stagingSinks());
        auto message = co_await socket->receive(reader);
        if (!message)
            co_return message.error();
        switch (message->kind) {
        case WebSocketMessage::Kind::text: co_await handleParsedMessage(reader->finish(), task); break;
        case WebSocketMessage::Kind::binary:
            if (isValidUtf8(message->payload))
                co_await handleMessage(std::move(message->payload), task);
            else
                log("Ignored binary WebSocket message.");
            break;
        case WebSocketMessage::Kind::other: log("Ignored unknown WebSocket message."); break;
        }
    }
    co_return std::error_code();
}

}  // namespace zarnith
