// SPDX-License-Identifier: Apache-2.0
#include "sync/SyncClient.h"

#include <deque>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "protocol/MessageReader.h"
#include "protocol/Messages.h"
#include "protocol/Utf8.h"
#include "sync/HeapRelease.h"
#include "sync/SafeFs.h"

namespace zarnith {
namespace {

// 1008, policy violation: what the server closes with when it does not know the token.
constexpr std::uint16_t tokenRefusedCode = 1008;

// A received file is flushed to disk before it takes its name, and the flush waits for the disk.
// Flushed on threads of their own while the next messages are received, the flushes of a burst
// overlap and the system writes them out together. Never destroyed, like the worker pool.
asio::thread_pool& flushPool() {
    static auto* pool = new asio::thread_pool(8);
    return *pool;
}

// How far receiving may run ahead of placing: files, and bytes staged on disk.
constexpr std::size_t mostPutsAhead = 64;
constexpr std::uint64_t mostBytesAhead = 64 << 20;

using Flushed = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A put received whole, its file staged and being flushed, to be applied after those before it.
struct PutAhead {
    Result<ParsedMessage> message;
    std::shared_ptr<Flushed> flushed;
};

// The staged file of a put that may be flushed ahead, and the time it will be given.
std::optional<std::pair<std::shared_ptr<StagedFile>, struct timespec>> flushableFile(
    const Result<ParsedMessage>& read) {
    if (!read || !read->data || read->dataWriteError)
        return std::nullopt;
    const boost::json::object* message = read->json.if_object();
    const boost::json::value* type = message ? message->if_contains("type") : nullptr;
    if (!type || !type->is_string() || type->get_string() != "put")
        return std::nullopt;
    auto staged = std::dynamic_pointer_cast<StagedFile>(read->dataSink);
    const Result<std::int64_t> mtime = SyncClient::parseMtime(*message);
    if (!staged || !mtime)
        return std::nullopt;
    // The same time as the put will set, so that placing it finds the file ready.
    return std::pair{std::move(staged), SafeFs::timespecFromSeconds(static_cast<double>(*mtime) / 1e9)};
}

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
    // Puts whose files are being flushed while the messages after them arrive. Applied in order,
    // and all of them before any other message is handled or the loop waits for the server, so
    // every message takes effect in arrival order, and an idle loop has applied all it received.
    std::deque<PutAhead> ahead;
    std::uint64_t bytesAhead = 0;
    const auto applyAhead = [&]() -> asio::awaitable<void> {
        while (!ahead.empty()) {
            PutAhead put = std::move(ahead.front());
            ahead.pop_front();
            co_await put.flushed->async_receive(asio::as_tuple(asio::use_awaitable));
            co_await handleParsedMessage(std::move(put.message), task);
        }
        bytesAhead = 0;
    };
    std::error_code ended;
    while (!task.isCancelled()) {
        // A text message is parsed as it arrives, so that a large put is never held as text.
        auto reader = std::make_shared<MessageReader>(stagingSinks());
        auto message = co_await socket->receive(reader);
        if (!message) {
            ended = message.error();
            break;
        }
        if (message->kind == WebSocketMessage::Kind::text) {
            Result<ParsedMessage> read = reader->finish();
            if (auto file = flushableFile(read)) {
                auto flushed = std::make_shared<Flushed>(executor, 1);
                bytesAhead += file->first->size();
                asio::post(flushPool(), [file = std::move(*file), flushed]() mutable {
                    file.first->prepare(file.second);
                    // Let go first: the put may be the file's last holder, and its end the folder's.
                    file.first.reset();
                    flushed->try_send(boost::system::error_code());
                });
                ahead.push_back({std::move(read), std::move(flushed)});
                if (ahead.size() < mostPutsAhead && bytesAhead < mostBytesAhead && socket->hasMoreArrived())
                    continue;
                co_await applyAhead();
                continue;
            }
            co_await applyAhead();
            co_await handleParsedMessage(std::move(read), task);
            continue;
        }
        co_await applyAhead();
        if (message->kind == WebSocketMessage::Kind::binary) {
            if (isValidUtf8(message->payload))
                co_await handleMessage(std::move(message->payload), task);
            else
                log("Ignored binary WebSocket message.");
        } else {
            log("Ignored unknown WebSocket message.");
        }
    }
    // What was received whole is applied, even when the connection ended after it.
    co_await applyAhead();
    co_return ended;
}

}  // namespace zarnith
