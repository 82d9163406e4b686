// SPDX-License-Identifier: Apache-2.0
#include "server/WebSocketDevice_beast.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/DeviceSession.h"
#include "server/ServerLog.h"

namespace zarnith::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using BoostError = boost::system::error_code;

// The first read of a message, small so that an idle device holds little; the rest of a large
// message is read in larger pieces.
constexpr std::size_t firstReadSize = 4 * 1024;
// Once a message proves larger than its first 4 KiB, the rest is read in pieces of up to 256 KiB.
constexpr std::size_t laterReadSize = 256 * 1024;

// The WebSocket of one device over a plain or TLS stream.
template <class Stream>
class WebSocketDevice final : public DeviceSession {
public:
    // writerWake_ is set never to expire, so the writer's wait on it ends only when wakeWriter
    // cancels it.
    WebSocketDevice(Core& core, std::string peer, Stream stream)
        : DeviceSession(core, std::move(peer)), ws_(std::move(stream)), writerWake_(core.io()), cutTimer_(core.io()) {
        writerWake_.expires_at(asio::steady_timer::time_point::max());
    }

    asio::awaitable<void> run(http::request<http::string_body> request) {
        // self is handed to the writer and to the timer handlers, which may run after this
        // coroutine has returned.
        auto self = std::static_pointer_cast<WebSocketDevice>(shared_from_this());
        const ServerLimits& limits = core().limits();
        // The stream's own expiry is switched off, so only the WebSocket timeouts govern the
        // connection: the handshake limit, the idle limit, and pings that keep a quiet connection
        // open.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeouts{limits.handshakeTimeout, limits.idleTimeout, true};
        ws_.set_option(timeouts);
        // A longer message ends the read with message_too_big, which readLoop logs as a refusal.
        ws_.read_message_max(limits.maxMessage);
        ws_.auto_fragment(false);
        // A true result here ends the session before the writer or the greeting timer starts.
        auto [accepted] = co_await ws_.async_accept(request, useTuple);
        if (accepted) {
            ended();
            co_return;
        }
        // The writer runs beside the reader on the same io context and holds self, so the session
        // lives as long as either is running.
        asio::co_spawn(core().io(), writeLoop(self), ServerLog::reportEscape);
        // Pings keep a silent connection open; without a greeting it would hold a slot for good.
        cutTimer_.expires_after(limits.handshakeTimeout);
        // When cutOff cancels this wait, or close's expires_after replaces it, the handler gets an
        // error and does nothing.
        cutTimer_.async_wait([self](BoostError error) {
            if (!error && !self->isGreeted())
                self->disconnect(CloseCode::policy);
        });
        co_await readLoop();
        ended();
        // A close the server started cuts the connection itself once the close frame has gone
        // out (or its grace has passed); cutting here would lose the close code.
        if (std::exchange(closing_, true))
            co_return;
        // Otherwise the writer is woken so its loop sees closing_ and returns, and then the socket
        // is closed.
        wakeWriter();
        cutOff();
    }

private:
    asio::awaitable<void> readLoop() {
        beast::flat_buffer buffer;
        while (!closing_) {
            // Each message gets a fresh reader over the staging sinks and starts again at the
            // small read size.
            MessageReader reader(stagingSinks());
            std::size_t readSize = firstReadSize;
            do {
                // Returns once some bytes of the current message have arrived, up to readSize.
                // is_message_done then tells whether the message's last frame is in.
                auto [error, count] = co_await ws_.async_read_some(buffer, readSize, useTuple);
                if (error) {
                    if (error == websocket::error::message_too_big)
                        ServerLog::event("refused",
                                         {{"device", device()}, {"peer", peer()}, {"reason", "message too large"}});
                    co_return;
                }
                const auto bytes = buffer.cdata();
                // Each piece goes to the reader and is consumed at once, so the buffer holds one
                // piece at a time.
                reader.append(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()), 0);
                buffer.consume(bytes.size());
                readSize = laterReadSize;
            } while (!ws_.is_message_done());
            // After a large message the buffer would keep its enlarged capacity while the device
            // sits idle. Shrinking it, now that it is empty, gives that memory back.
            if (buffer.capacity() > firstReadSize)
                buffer.shrink_to_fit();
            // The message is handled before the next one is read, so messages are handled in the
            // order they arrive.
            const Verdict verdict = co_await handle(reader.finish());
            if (!verdict.keepReading) {
                disconnect(verdict.code);
                co_return;
            }
        }
    }

    // The unnamed parameter only keeps the session alive for as long as this coroutine runs.
    asio::awaitable<void> writeLoop(std::shared_ptr<WebSocketDevice> /*alive*/) {
        // Set once: every message this writer sends goes out as text.
        ws_.text(true);
        std::string piece;
        while (!closing_) {
            std::optional<Outgoing> next = takeOutgoing();
            if (!next) {
                // Whatever the wait ends with, the loop checks closing_ and the queue again. A
                // cancel from wakeWriter is the usual way it ends.
                co_await writerWake_.async_wait(useTuple);
                continue;
            }
            BoostError error;
            bool aborted = false;
            if (next->source) {
                bool more = true;
                bool begun = false;
                bool missing = false;
                while (more && !error && !aborted) {
                    // The source fills piece and says whether more follow. A failed step counts as
                    // aborted, and missing records whether its error came from the store's
                    // category.
                    const Result<bool> step = next->source->next(piece);
                    aborted = !step;
                    missing = !step && step.error().category() == storeErrorCategory();
                    more = step && *step;
                    if (!aborted) {
                        // The frame is marked final only when no pieces follow. A source that
                        // gives three pieces sends three frames, the last one final.
                        std::tie(error, std::ignore) =
                            co_await ws_.async_write_some(!more, asio::buffer(piece), useTuple);
                        begun = true;
                    }
                }
                // Swapping with an empty string frees the piece's capacity, which a large content
                // would otherwise keep between messages.
                std::string().swap(piece);
                // A message given up before its first byte went out because the store lacks its
                // content is skipped (its source has said why): the device would meet the same
                // lack on every greeting. Any other failure ends the connection, and the device's
                // next greeting brings what it missed.
                if (aborted && !begun && missing)
                    continue;
            } else {
                // A plain text goes out whole, as one message.
                std::tie(error, std::ignore) = co_await ws_.async_write(asio::buffer(next->text), useTuple);
            }
            // A write error, or a source that failed in any case not skipped above, cuts the
            // connection and ends the writer.
            if (error || aborted) {
                cutOff();
                co_return;
            }
        }
    }

    void wakeWriter() override {
        // Cancelling ends a pending wait. Resetting the expiry to the far future makes the next
        // wait block until the next wake.
        writerWake_.cancel();
        writerWake_.expires_at(asio::steady_timer::time_point::max());
    }

    void close(CloseCode code) override {
        // Only the first close acts. Later calls, and the end of run, find closing_ already set.
        if (std::exchange(closing_, true))
            return;
        wakeWriter();
        auto self = std::static_pointer_cast<WebSocketDevice>(shared_from_this());
        asio::co_spawn(
            core().io(),
            [self, code]() -> asio::awaitable<void> {
                // Reusing cutTimer_ cancels a pending greeting deadline. The grace wait then cuts
                // the socket if the close frame has not gone out within closeGrace.
                self->cutTimer_.expires_after(closeGrace);
                self->cutTimer_.async_wait([self](BoostError error) {
                    if (!error)
                        self->cutOff();
                });
                // Whether the close handshake succeeds or fails, the socket is closed afterwards,
                // which also cancels the grace timer.
                co_await self->ws_.async_close(websocket::close_code(static_cast<std::uint16_t>(code)), useTuple);
                self->cutOff();
            },
            ServerLog::reportEscape);
    }

    void cutOff() {
        // Cancelling the timer first keeps a pending greeting or grace handler from acting. The
        // close error is ignored because the socket may already be closed.
        cutTimer_.cancel();
        BoostError ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    websocket::stream<Stream> ws_;
    asio::steady_timer writerWake_;
    asio::steady_timer cutTimer_;
    bool closing_ = false;
};

}  // namespace

template <class Stream>
asio::awaitable<void> serveWebSocketDevice(Core& core, std::string peer, Stream stream,
                                           http::request<http::string_body> request) {
    // make_shared is required because the session calls shared_from_this.
    auto device = std::make_shared<WebSocketDevice<Stream>>(core, std::move(peer), std::move(stream));
    co_await device->run(std::move(request));
}

// These are the instantiations the header declares extern, so the template is compiled only here,
// once for the plain stream and once for the TLS stream.
template asio::awaitable<void> serveWebSocketDevice<PlainStream>(Core&, std::string, PlainStream,
                                                                 http::request<http::string_body>);
template asio::awaitable<void> serveWebSocketDevice<TlsStream>(Core&, std::string, TlsStream,
                                                               http::request<http::string_body>);

}  // namespace zarnith::server
