// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include "protocol/MessageStream.h"
#include "protocol/Result.h"
#include "sync/SyncActivity.h"
#include "sync/Task.h"

namespace zarnith {

// How the engine reaches the server, for both the WebSocket and the manifest request.
struct TransportOptions {
    std::size_t maxIncomingMessage = 268'435'456;
    std::string extraCertificateAuthorityFile;  // trusted besides the system store; empty: none
    // SHA-256 of the one server certificate trusted whoever issued it (its names are still checked);
    // 64 lowercase hexadecimal digits, empty: none. Any other certificate is then refused.
    std::string pinnedCertificateSha256;
    std::chrono::seconds handshakeTimeout{60};
    // Told of each certificate refused in a handshake; called on the connection's thread.
    std::function<void(const UntrustedCertificate&)> onUntrustedCertificate;
};

// Failures of a connection that are its own rather than the network's or the peer's.
enum class WebSocketError {
    unexpectedException = 1,  // a bug: an exception that no step of the connection expected
};

const std::error_category& webSocketErrorCategory();
inline std::error_code make_error_code(WebSocketError e) { return {static_cast<int>(e), webSocketErrorCategory()}; }

struct WebSocketMessage {
    enum class Kind { text, binary, other };
    Kind kind = Kind::text;
    std::string payload;
};

// The completion of one queued send. It completes exactly once: when the whole message has been
// handed to the connection, or with the error that kept it from going out.
class SendCompletion {
public:
    virtual ~SendCompletion() = default;
    virtual asio::awaitable<std::error_code> wait() = 0;
};

// One WebSocket connection (ws or wss). The opening handshake starts at creation; sends and
// receives issued before it has finished wait for it and fail if it fails.
//
// Any thread may queue, receive and close at the same time. Messages leave whole, one at a time,
// in the order they were queued. close() sends close code 1001 and makes every pending and later
// send and receive complete with an error; closing again does nothing.
class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;

    // Queues one text message without waiting: the queue position is fixed when this returns.
    virtual std::shared_ptr<SendCompletion> queueText(std::string text) = 0;
    // The same for a text message that `source` gives piece by piece.
    virtual std::shared_ptr<SendCompletion> queueText(std::shared_ptr<MessageSource> source) = 0;

    // The next whole message in arrival order, or the error that ended the connection (a message
    // larger than the limit is such an error). With a sink, a text message goes to the sink as it
    // arrives and comes back with an empty payload; other kinds still come whole.
    virtual asio::awaitable<Result<WebSocketMessage>> receive(std::shared_ptr<MessageSink> textSink = nullptr) = 0;

    virtual void close() = 0;
    // Blocks until the winding down that close() began has ended (the close frame sent and
    // answered, or given up on), or until `limit` has passed; false then.
    virtual bool waitUntilClosed(std::chrono::milliseconds limit) {
        (void)limit;
        return true;
    }

    // Whether more of the peer's messages have arrived than were received so far, as far as can be
    // told without waiting; false when unsure.
    virtual bool hasMoreArrived() const { return false; }

    // The close code the server sent, once its close frame has ended a receive; none before, and
    // none when the connection ended any other way.
    virtual std::optional<std::uint16_t> peerCloseCode() const { return std::nullopt; }

    asio::awaitable<std::error_code> sendText(std::string text) {
        auto completion = queueText(std::move(text));
        co_return co_await completion->wait();
    }
    asio::awaitable<std::error_code> sendText(std::shared_ptr<MessageSource> source) {
        auto completion = queueText(std::move(source));
        co_return co_await completion->wait();
    }
};

// Creates a connection to `url` (scheme ws or wss) and starts its handshake. Never fails here:
// a bad scheme, host or certificate is reported by the first send or receive.
std::shared_ptr<WebSocketConnection> openWebSocket(const Executor& executor, boost::urls::url_view url,
                                                   const TransportOptions& options);

}  // namespace zarnith

template <>
struct std::is_error_code_enum<zarnith::WebSocketError> : std::true_type {};
