// SPDX-License-Identifier: Apache-2.0
#include "sync/WebSocket.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "sync/Transport.h"

namespace zarnith {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using BoostError = boost::system::error_code;
using Strand = asio::strand<Executor>;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// A peer that never answers our close frame is cut off after this.
constexpr auto closeHandshakeLimit = std::chrono::seconds(5);
// The first read of a message, before its length is known.
constexpr std::size_t firstReadSize = 16 * 1024;
// The buffer through which a text message passes on its way to a sink.
constexpr std::size_t sinkPieceSize = 256 * 1024;
// Client frames are masked through a buffer of this size; Beast's default of 4 KiB would cost one
// system call per 4 KiB of a large upload.
constexpr std::size_t maskBufferSize = 256 * 1024;

class QueuedSend final : public SendCompletion {
public:
    explicit QueuedSend(const Executor& executor) : channel_(executor, 1) {}

    // The first completion wins: close() may fail a send whose write finishes afterwards.
    void complete(std::error_code error) {
        if (!done_.exchange(true, std::memory_order_acq_rel))
            channel_.try_send(BoostError(error));
    }

    asio::awaitable<std::error_code> wait() override {
        auto [error] = co_await channel_.async_receive(useTuple);
        channel_.try_send(error);  // for whoever waits next
        co_return std::error_code(error);
    }

private:
    std::atomic<bool> done_{false};
    asio::experimental::concurrent_channel<void(BoostError)> channel_;
};

class PendingReceive {
public:
    PendingReceive(const Executor& executor, std::shared_ptr<MessageSink> sink)
        : textSink(std::move(sink)), channel_(executor, 1) {}

    void complete(std::error_code error, WebSocketMessage message = {}) {
        if (!done_.exchange(true, std::memory_order_acq_rel))
            channel_.try_send(BoostError(error), std::move(message));
    }

    asio::awaitable<Result<WebSocketMessage>> wait() {
        auto [error, message] = co_await channel_.async_receive(useTuple);
        if (error)
            co_return std::error_code(error);
        co_return std::move(message);
    }

    // Held by the reader as well: the receiver may be gone (closed under it) while a read runs.
    const std::shared_ptr<MessageSink> textSink;

private:
    std::atomic<bool> done_{false};
    asio::experimental::concurrent_channel<void(BoostError, WebSocketMessage)> channel_;
};

class WebSocketErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "zarnith.WebSocket"; }
    std::string message(int code) const override {
        switch (static_cast<WebSocketError>(code)) {
        case WebSocketError::unexpectedException: return "Internal error in the connection (unexpected exception)";
        }
        return "Unknown connection error " + std::to_string(code) + ".";
    }
};

// Called in a catch block: what an exception from a stream operation means to the waiting side.
// Running out of memory for a large message is the one failure expected there; anything else is
// a bug, which goes on to the end of the coroutine and fails the connection as such.
std::error_code currentExceptionAsError() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    } catch (const std::length_error&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

struct OutgoingText {
    std::string text;
    std::shared_ptr<MessageSource> source;  // instead of the text, when set
    std::shared_ptr<QueuedSend> completion;
};

// The life of one connection, whatever its stream. Stream operations run on the strand only; the
// phase, the send queue and the pending receive are guarded by the mutex, so that any thread may
// queue, receive and close. One writer coroutine at a time drains the queue, which keeps each
// message whole (Beast allows one write in flight).
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(const Executor& executor, std::chrono::seconds handshakeTimeout)
        : executor_(executor), strand_(asio::make_strand(executor)), handshakeTimeout_(handshakeTimeout) {}
    virtual ~Connection() = default;
    virtual bool hasMoreArrived() const { return false; }

    void start(std::error_code failure) {
        if (failure) {
            std::lock_guard lock(mutex_);
            phase_ = Phase::failed;
            error_ = failure;
            return;
        }
        spawn(open(shared_from_this()));
    }

    std::shared_ptr<SendCompletion> queue(std::string text, std::shared_ptr<MessageSource> source) {
        auto completion = std::make_shared<QueuedSend>(executor_);
        std::error_code refused;
        {
            std::lock_guard lock(mutex_);
            if (phase_ == Phase::failed || phase_ == Phase::closed) {
                refused = error_;
            } else {
                queue_.push_back({std::move(text), std::move(source), completion});
                startWriterLocked();
            }
        }
        if (refused)
            completion->complete(refused);
        return completion;
    }

    asio::awaitable<Result<WebSocketMessage>> receive(std::shared_ptr<MessageSink> textSink) {
        auto self = shared_from_this();
        auto pending = std::make_shared<PendingReceive>(executor_, std::move(textSink));
        std::error_code refused;
        {
            std::lock_guard lock(mutex_);
            if (phase_ == Phase::failed || phase_ == Phase::closed)
                refused = error_;
            else if (receive_)
                refused = std::make_error_code(std::errc::operation_in_progress);
            else {
                receive_ = pending;
                startReaderLocked();
            }
        }
        if (refused)
            co_return refused;
        co_return co_await pending->wait();
    }

    void close() {
        if (const std::optional<Phase> was = end(Phase::closed, make_error_code(asio::error::operation_aborted)))
            spawn(shutDown(shared_from_this(), *was == Phase::open));  // the stream winds down in the background
    }

    bool waitUntilClosed(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return woundDown_.wait_for(lock, limit, [&] { return isWoundDown_; });
    }

    // The close code of the peer's close frame, once one has ended a read; 0 before.
    std::uint16_t peerCloseCode() const { return peerCloseCode_.load(); }

protected:
    const Strand& strand() const { return strand_; }
    std::chrono::seconds handshakeTimeout() const { return handshakeTimeout_; }
    void setPeerCloseCode(std::uint16_t code) { peerCloseCode_.store(code); }

    // Resolve, connect, TLS and WebSocket handshakes.
    virtual asio::awaitable<std::error_code> openStream() = 0;
    virtual asio::awaitable<std::error_code> writeText(const std::string& text) = 0;
    virtual asio::awaitable<std::error_code> writeText(MessageSource& source) = 0;
    virtual asio::awaitable<Result<WebSocketMessage>> readMessage(MessageSink* textSink) = 0;
    // Sends the close frame with 1001 and waits for the peer's answer.
    virtual asio::awaitable<void> closeHandshake() = 0;
    // Closes the socket: every operation on the stream ends at once.
    virtual void cut() = 0;

private:
    enum class Phase { opening, open, failed, closed };

    // Always posted: co_spawn would run the body at once when called on the strand, possibly with
    // the mutex held.
    void spawn(asio::awaitable<void> body) {
        asio::post(strand_, [self = shared_from_this(), body = std::move(body)]() mutable {
            // The bodies turn every failure they expect into an error value; whatever else escapes
            // is a bug, and ends the connection as one instead of leaving its waiters hanging.
            asio::co_spawn(self->strand_, std::move(body), [self](const std::exception_ptr& escaped) {
                if (escaped)
                    self->failWith(make_error_code(WebSocketError::unexpectedException));
            });
        });
    }

    // After a failed read or write, or a bug, nothing more can pass: every waiting and later
    // operation fails with the error that broke the connection. A connection that has ended
    // already keeps its first error (and a close handshake under way is left to finish).
    void failWith(std::error_code error) {
        if (end(Phase::failed, error))
            cut();
    }

    // Ends the connection as `to` (failed or closed) and fails everyone waiting, at once, with the
    // error that ended it first. Returns the phase it left; none when it had ended that way already.
    std::optional<Phase> end(Phase to, std::error_code error) {
        std::deque<OutgoingText> unsent;
        std::shared_ptr<QueuedSend> writing;
        std::shared_ptr<PendingReceive> receiving;
        Phase was;
        {
            std::lock_guard lock(mutex_);
            if (phase_ == Phase::closed || (phase_ == Phase::failed && to == Phase::failed))
                return std::nullopt;
            was = phase_;
            phase_ = to;
            if (!error_)
                error_ = error;
            error = error_;
            unsent.swap(queue_);
            writing = std::move(writing_);
            receiving = std::move(receive_);
        }
        // Completions run outside the lock: a waiter may queue or close at once.
        for (auto& item : unsent)
            item.completion->complete(error);
        if (writing)
            writing->complete(error);
        if (receiving)
            receiving->complete(error);
        return was;
    }

    void startWriterLocked() {
        if (phase_ == Phase::open && !writerRunning_ && !queue_.empty()) {
            writerRunning_ = true;
            spawn(writeQueued(shared_from_this()));
        }
    }

    void startReaderLocked() {
        if (phase_ == Phase::open && receive_ && !readerRunning_) {
            readerRunning_ = true;
            spawn(readOne(shared_from_this(), receive_));
        }
    }

    // Spawned coroutines take their connection as an argument: their bodies start later, when the
    // caller may have let go of it.
    static asio::awaitable<void> open(std::shared_ptr<Connection> self) {
        const auto openBy = transport::SteadyClock::now() + self->handshakeTimeout_;
        std::error_code error;
        try {
            // Named, not temporaries: GCC 12 may destroy a temporary of a co_await expression twice.
            asio::awaitable<std::optional<std::error_code>> opening = transport::bounded(
                self->openStream(), [openBy] { return openBy; }, [self] { self->cut(); });
            const std::optional<std::error_code> opened = co_await std::move(opening);
            error = opened ? *opened : std::error_code(make_error_code(asio::error::timed_out));
        } catch (...) {
            error = currentExceptionAsError();
        }
        self->finishOpening(error);
    }

    void finishOpening(std::error_code error) {
        {
            std::lock_guard lock(mutex_);
            if (phase_ == Phase::opening && !error) {
                phase_ = Phase::open;
                startWriterLocked();
                startReaderLocked();
                return;
            }
        }
        failWith(error);
        // Failed, or closed meanwhile (close() has told everyone already). A close() between two
        // steps of the opening may have found no socket yet, which a later step then opened.
        cut();
    }

    static asio::awaitable<void> writeQueued(std::shared_ptr<Connection> self) {
        for (;;) {
            OutgoingText item;
            {
                std::lock_guard lock(self->mutex_);
                if (self->phase_ != Phase::open || self->queue_.empty()) {
                    self->writerRunning_ = false;
                    co_return;
                }
                item = std::move(self->queue_.front());
                self->queue_.pop_front();
                self->writing_ = item.completion;
            }
            std::error_code error;
            try {
                // Two statements: GCC 12 mishandles co_await in the arms of a conditional expression.
                if (item.source)
                    error = co_await self->writeText(*item.source);
                else
                    error = co_await self->writeText(item.text);
            } catch (...) {
                error = currentExceptionAsError();
            }
            item.text = std::string();
            item.source.reset();
            {
                std::lock_guard lock(self->mutex_);
                self->writing_.reset();
            }
            // A caller that sees the failure must find the connection failed already.
            if (error)
                self->failWith(error);
            item.completion->complete(error);
        }
    }

    static asio::awaitable<void> readOne(std::shared_ptr<Connection> self, std::shared_ptr<PendingReceive> pending) {
        Result<WebSocketMessage> message = std::make_error_code(std::errc::io_error);
        try {
            message = co_await self->readMessage(pending->textSink.get());
        } catch (...) {
            message = currentExceptionAsError();
        }
        {
            std::lock_guard lock(self->mutex_);
            self->readerRunning_ = false;
            if (self->receive_ == pending)
                self->receive_.reset();
        }
        if (message) {
            pending->complete({}, std::move(message).value());
        } else {
            self->failWith(message.error());
            pending->complete(message.error());
        }
    }

    static asio::awaitable<void> shutDown(std::shared_ptr<Connection> self, bool sendClose) {
        if (sendClose) {
            asio::steady_timer limit(self->strand_, closeHandshakeLimit);
            limit.async_wait([self](BoostError error) {
                if (!error)
                    self->cut();
            });
            co_await self->closeHandshake();
        }
        self->cut();
        {
            std::lock_guard lock(self->mutex_);
            self->isWoundDown_ = true;
        }
        self->woundDown_.notify_all();
    }

    Executor executor_;
    Strand strand_;
    std::chrono::seconds handshakeTimeout_;
    std::atomic<std::uint16_t> peerCloseCode_{0};

    std::mutex mutex_;
    std::condition_variable woundDown_;
    bool isWoundDown_ = false;
    Phase phase_ = Phase::opening;
    std::error_code error_;
    std::deque<OutgoingText> queue_;
    std::shared_ptr<QueuedSend> writing_;
    std::shared_ptr<PendingReceive> receive_;
    bool writerRunning_ = false;
    bool readerRunning_ = false;
};

template <class Layer>
class BeastConnection final : public Connection {
    static constexpr bool isTls = !std::is_same_v<Layer, tcp::socket>;

public:
    BeastConnection(const Executor& executor, transport::Endpoint endpoint,
                    const TransportOptions& options) requires(!isTls)
        : Connection(executor, options.handshakeTimeout),
          endpoint_(std::move(endpoint)),
          maxIncoming_(options.maxIncomingMessage),
          resolver_(strand()),
          ws_(strand()) {}

    BeastConnection(const Executor& executor, transport::Endpoint endpoint, const TransportOptions& options,
                    asio::ssl::context tlsContext) requires isTls : Connection(executor, options.handshakeTimeout),
                                                                    endpoint_(std::move(endpoint)),
                                                                    maxIncoming_(options.maxIncomingMessage),
                                                                    resolver_(strand()),
                                                                    tlsContext_(std::move(tlsContext)),
                                                                    ws_(strand(), *tlsContext_) {}

private:
    asio::awaitable<std::error_code> openStream() override {
        auto [resolveError, endpoints] = co_await resolver_.async_resolve(endpoint_.host, endpoint_.port, useTuple);
        if (resolveError)
            co_return resolveError;
        auto& socket = beast::get_lowest_layer(ws_);
        auto [connectError, connected] = co_await asio::async_connect(socket, endpoints, useTuple);
        if (connectError)
            co_return connectError;
        BoostError ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        connectedFd_ = socket.native_handle();
        if constexpr (isTls) {
            if (auto error = transport::setServerName(ws_.next_layer().native_handle(), endpoint_.host))
                co_return error;
            auto [tlsError] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, useTuple);
            if (tlsError)
                co_return tlsError;
        }
        // The opening handshake carries nothing beyond what the protocol needs.
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
        ws_.read_message_max(maxIncoming_);
        ws_.auto_fragment(false);
        ws_.write_buffer_bytes(maskBufferSize);
        ws_.text(true);
        auto [handshakeError] = co_await ws_.async_handshake(endpoint_.hostField, endpoint_.target, useTuple);
        if (handshakeError)
            co_return handshakeError;
        // Bounds the closing handshakes that Beast starts by itself (after a message that is too
        // large, for one). The opening handshake has its own deadline, which reports "timed out".
        ws_.set_option(websocket::stream_base::timeout{
            std::chrono::duration_cast<websocket::stream_base::duration>(handshakeTimeout()),
            websocket::stream_base::none(), false});
        co_return std::error_code();
    }

    asio::awaitable<std::error_code> writeText(const std::string& text) override {
        auto [error, written] = co_await ws_.async_write(asio::buffer(text), useTuple);
        co_return error;
    }

    // One frame per piece; the piece is reused, so a large message passes through a small buffer.
    asio::awaitable<std::error_code> writeText(MessageSource& source) override {
        std::string piece;
        bool more = true;
        while (more) {
            const Result<bool> next = source.next(piece);
            if (!next)
                co_return next.error();
            more = *next;
            auto [error, written] = co_await ws_.async_write_some(!more, asio::buffer(piece), useTuple);
            if (error)
                co_return error;
        }
        co_return std::error_code();
    }

    // Reads straight into the string that becomes the payload, sized from the frame headers, so that
    // a large message is held once and not grown by doubling. A text message for a sink passes
    // through one reused buffer instead, once its first read has shown that it is text.
    asio::awaitable<Result<WebSocketMessage>> readMessage(MessageSink* textSink) override {
        std::string payload;
        std::size_t filled = 0;
        bool streaming = false;
        do {
            if (!streaming && filled == payload.size())
                makeRoom(payload, filled + ws_.read_size_hint(firstReadSize));
            auto [error, count] =
                co_await ws_.async_read_some(asio::buffer(payload.data() + filled, payload.size() - filled), useTuple);
            if (error) {
                if (error == websocket::error::closed)
                    setPeerCloseCode(static_cast<std::uint16_t>(ws_.reason().code));
                co_return std::error_code(error);
            }
            filled += count;
            if (textSink && ws_.got_text()) {
                const std::size_t remaining = ws_.is_message_done() ? 0 : ws_.read_size_hint(1);
                textSink->append(std::string_view(payload.data(), filled), remaining);
                filled = 0;
                if (!streaming && !ws_.is_message_done()) {
                    streaming = true;
                    payload.resize(sinkPieceSize);
                }
            }
        } while (!ws_.is_message_done());
        payload.resize(filled);
        WebSocketMessage message;
        message.kind = ws_.got_binary() ? WebSocketMessage::Kind::binary : WebSocketMessage::Kind::text;
        message.payload = std::move(payload);
        co_return message;
    }

    void makeRoom(std::string& payload, std::size_t size) const {
        // Frames of one message may be small: grow by doubling then, but never past the largest message.
        if (size > payload.capacity())
            payload.reserve(std::max(size, std::min<std::size_t>(payload.capacity() * 2, maxIncoming_)));
        payload.resize(size);
    }

    asio::awaitable<void> closeHandshake() override {
        co_await ws_.async_close(websocket::close_code::going_away, useTuple);
    }

    bool hasMoreArrived() const override {
        // Bytes the system holds for the socket mean a message on its way, if not yet whole; what
        // the stream has buffered already is not counted.
        const int fd = connectedFd_.load();
        int pending = 0;
        return fd >= 0 && ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
    }

    void cut() override {
        connectedFd_ = -1;
        resolver_.cancel();
        BoostError ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }

    transport::Endpoint endpoint_;
    std::size_t maxIncoming_;
    tcp::resolver resolver_;
    std::optional<asio::ssl::context> tlsContext_;
    websocket::stream<Layer> ws_;
    std::atomic<int> connectedFd_{-1};
};

// What the engine holds: dropping it closes the connection, whose coroutines keep it alive until
// they have wound down.
class ConnectionHandle final : public WebSocketConnection {
public:
    explicit ConnectionHandle(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
    ~ConnectionHandle() override { connection_->close(); }

    std::shared_ptr<SendCompletion> queueText(std::string text) override {
        return connection_->queue(std::move(text), nullptr);
    }
    std::shared_ptr<SendCompletion> queueText(std::shared_ptr<MessageSource> source) override {
        return connection_->queue({}, std::move(source));
    }
    asio::awaitable<Result<WebSocketMessage>> receive(std::shared_ptr<MessageSink> textSink) override {
        return connection_->receive(std::move(textSink));
    }
    void close() override { connection_->close(); }
    bool waitUntilClosed(std::chrono::milliseconds limit) override { return connection_->waitUntilClosed(limit); }
    bool hasMoreArrived() const override { return connection_->hasMoreArrived(); }
    std::optional<std::uint16_t> peerCloseCode() const override {
        const std::uint16_t code = connection_->peerCloseCode();
        return code == 0 ? std::nullopt : std::optional<std::uint16_t>(code);
    }

private:
    std::shared_ptr<Connection> connection_;
};

// A connection that never got as far as a socket: a bad address or an unusable certificate file.
class Unopened final : public Connection {
public:
    using Connection::Connection;

private:
    asio::awaitable<std::error_code> openStream() override { co_return std::error_code(); }
    asio::awaitable<std::error_code> writeText(const std::string&) override { co_return std::error_code(); }
    asio::awaitable<std::error_code> writeText(MessageSource&) override { co_return std::error_code(); }
    asio::awaitable<Result<WebSocketMessage>> readMessage(MessageSink*) override {
        co_return std::make_error_code(std::errc::not_connected);
    }
    asio::awaitable<void> closeHandshake() override { co_return; }
    void cut() override {}
};

std::shared_ptr<Connection> makeConnection(const Executor& executor, boost::urls::url_view url,
                                           const TransportOptions& options) {
    auto endpoint = transport::endpointOf(url, boost::urls::scheme::ws, boost::urls::scheme::wss);
    if (!endpoint) {
        auto connection = std::make_shared<Unopened>(executor, options.handshakeTimeout);
        connection->start(endpoint.error());
        return connection;
    }
    if (!endpoint->tls) {
        auto connection = std::make_shared<BeastConnection<tcp::socket>>(executor, std::move(*endpoint), options);
        connection->start({});
        return connection;
    }
    auto context = transport::makeTlsContext(options, endpoint->host);
    if (!context) {
        auto connection = std::make_shared<Unopened>(executor, options.handshakeTimeout);
        connection->start(context.error());
        return connection;
    }
    auto connection = std::make_shared<BeastConnection<asio::ssl::stream<tcp::socket>>>(executor, std::move(*endpoint),
                                                                                        options, std::move(*context));
    connection->start({});
    return connection;
}

}  // namespace

const std::error_category& webSocketErrorCategory() {
    static const WebSocketErrorCategory category;
    return category;
}

std::shared_ptr<WebSocketConnection> openWebSocket(const Executor& executor, boost::urls::url_view url,
                                                   const TransportOptions& options) {
    return std::make_shared<ConnectionHandle>(makeConnection(executor, url, options));
}

}  // namespace zarnith
