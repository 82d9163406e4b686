// SPDX-License-Identifier: Apache-2.0
#include "server/SyncServer.h"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/Core.h"
#include "server/DeviceRequests.h"
#include "server/DeviceSession.h"
#include "server/ServerLog.h"

namespace zarnith::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using BoostError = boost::system::error_code;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// The first read of a message, small so that an idle device holds little; the rest of a large
// message is read in larger pieces.
constexpr std::size_t firstReadSize = 4 * 1024;
constexpr std::size_t laterReadSize = 256 * 1024;
// A device that does not take our close frame (it stopped reading) is cut off after this.
constexpr auto closeGrace = std::chrono::seconds(5);

// The WebSocket of one device over a plain or TLS stream.
template <class Stream>
class WebSocketDevice final : public DeviceSession {
public:
    WebSocketDevice(Core& core, std::string peer, Stream stream)
        : DeviceSession(core, std::move(peer)), ws_(std::move(stream)), writerWake_(core.io()), cutTimer_(core.io()) {
        writerWake_.expires_at(asio::steady_timer::time_point::max());
    }

    // Runs in a fixed order: accept the upgrade, start the writer, arm the greeting timer, read
    // until the read loop ends, then report the end and cut the socket unless a server-started
    // close already owns that step.
    asio::awaitable<void> run(http::request<http::empty_body> request) {
        auto self = std::static_pointer_cast<WebSocketDevice>(shared_from_this());
        const ServerLimits& limits = core().limits();
        // The WebSocket stream's own timeouts govern from here, so the TCP timer that serve()
        // armed for the handshake is cleared rather than left to cut a long-lived session.
        beast::get_lowest_layer(ws_).expires_never();
        // Handshake limit, idle limit, and keep-alive pings enabled: an idle peer is pinged before
        // the idle timeout ends it.
        websocket::stream_base::timeout timeouts{limits.handshakeTimeout, limits.idleTimeout, true};
        ws_.set_option(timeouts);
        // A message longer than maxMessage fails the read with message_too_big, which the read
        // loop logs as a refusal.
        ws_.read_message_max(limits.maxMessage);
        ws_.auto_fragment(false);
        auto [accepted] = co_await ws_.async_accept(request, useTuple);
        // `accepted` holds the accept's error code: a set code means the upgrade failed, so the
        // session ends before any loop starts.
        if (accepted) {
            ended();
            co_return;
        }
        // The writer gets its own shared pointer so the device outlives the read side while the
        // writer still waits or writes.
        asio::co_spawn(core().io(), writeLoop(self), ServerLog::reportEscape);
        // Pings keep a silent connection open; without a greeting it would hold a slot for good.
        cutTimer_.expires_after(limits.handshakeTimeout);
        cutTimer_.async_wait([self](BoostError error) {
            if (!error && !self->isGreeted())
                self->disconnect(CloseCode::policy);
        });
        // Returns on a read error, an oversized message, or a verdict that stops reading; closing_
        // also ends it between messages.
        co_await readLoop();
        ended();
        // A close the server started cuts the connection itself once the close frame has gone
        // out (or its grace has passed); cutting here would lose the close code.
        if (std::exchange(closing_, true))
            co_return;
        // The writer must see closing_ to leave its wait, and closing the socket then ends any
        // write still pending.
        wakeWriter();
        cutOff();
    }

private:
    // Each message gets a fresh MessageReader fed from the staging sinks. It is filled a piece at
    // a time as the frames arrive, then handed whole to handle().
    asio::awaitable<void> readLoop() {
        beast::flat_buffer buffer;
        while (!closing_) {
            MessageReader reader(stagingSinks());
            std::size_t readSize = firstReadSize;
            do {
                auto [error, count] = co_await ws_.async_read_some(buffer, readSize, useTuple);
                if (error) {
                    if (error == websocket::error::message_too_big)
                        ServerLog::event("refused",
                                         {{"device", device()}, {"peer", peer()}, {"reason", "message too large"}});
                    co_return;
                }
                const auto bytes = buffer.cdata();
                // The bytes are copied into the reader and dropped from the buffer, so the buffer
                // never holds more than one read's worth.
                reader.append(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()), 0);
                buffer.consume(bytes.size());
                readSize = laterReadSize;
            } while (!ws_.is_message_done());
            // A large message grows the buffer toward 256 KiB; shrinking it afterwards returns an
            // idle device to a small footprint.
            if (buffer.capacity() > firstReadSize)
                buffer.shrink_to_fit();
            const Verdict verdict = co_await handle(reader.finish());
            if (!verdict.keepReading) {
                disconnect(verdict.code);
                co_return;
            }
        }
    }

    // The unnamed parameter only holds a reference to the device for as long as this coroutine
    // runs.
    asio::awaitable<void> writeLoop(std::shared_ptr<WebSocketDevice> /*alive*/) {
        // Every message this writer sends, streamed or whole, goes out as text frames.
        ws_.text(true);
        std::string piece;
        while (!closing_) {
            std::optional<Outgoing> next = takeOutgoing();
            if (!next) {
                // Waits until wakeWriter() cancels the timer; the outcome is ignored because the
                // loop re-checks the queue and closing_ either way.
                co_await writerWake_.async_wait(useTuple);
                continue;
            }
            BoostError error;
            bool aborted = false;
            // A source is streamed: each piece it yields is written as one frame, and the last one
            // carries the final flag (more false).
            if (next->source) {
                bool more = true;
                bool begun = false;
                bool missing = false;
                while (more && !error && !aborted) {
                    const Result<bool> step = next->source->next(piece);
                    aborted = !step;
                    // Any StoreError counts as missing. For example, a source that fails to open
                    // with contentMissing leaves aborted true, begun false and missing true, so
                    // the message is skipped below.
                    missing = !step && step.error().category() == storeErrorCategory();
                    more = step && *step;
                    if (!aborted) {
                        std::tie(error, std::ignore) =
                            co_await ws_.async_write_some(!more, asio::buffer(piece), useTuple);
                        begun = true;
                    }
                }
                // Swapping with an empty string frees the piece's capacity, which can be large
                // after a big content.
                std::string().swap(piece);
                // A message given up before its first byte went out because the store lacks its
                // content is skipped (its source has said why): the device would meet the same
                // lack on every greeting. Any other failure ends the connection, and the device's
                // next greeting brings what it missed.
                if (aborted && !begun && missing)
                    continue;
            } else {
                // Plain messages are sent whole in one write.
                std::tie(error, std::ignore) = co_await ws_.async_write(asio::buffer(next->text), useTuple);
            }
            // A write error, or a source that failed after some frames went out, leaves the stream
            // mid-message, so the connection is dropped.
            if (error || aborted) {
                cutOff();
                co_return;
            }
        }
    }

    // Cancel ends a pending wait at once. Re-arming at the far future makes the next wait block
    // again until the next wake.
    void wakeWriter() override {
        writerWake_.cancel();
        writerWake_.expires_at(asio::steady_timer::time_point::max());
    }

    // Only the first call acts. It wakes the writer so it stops taking messages, then sends the
    // close frame in its own coroutine.
    void close(CloseCode code) override {
        if (std::exchange(closing_, true))
            return;
        wakeWriter();
        auto self = std::static_pointer_cast<WebSocketDevice>(shared_from_this());
        asio::co_spawn(
            core().io(),
            [self, code]() -> asio::awaitable<void> {
                // If the peer never answers the close, the grace timer closes the socket after
                // closeGrace.
                self->cutTimer_.expires_after(closeGrace);
                self->cutTimer_.async_wait([self](BoostError error) {
                    if (!error)
                        self->cutOff();
                });
                co_await self->ws_.async_close(websocket::close_code(static_cast<std::uint16_t>(code)), useTuple);
                // Once the close handshake ends, successfully or not, the socket is closed and the
                // grace timer cancelled.
                self->cutOff();
            },
            ServerLog::reportEscape);
    }

    // Cancels whichever timer is pending (the greeting check or the close grace) and closes the
    // socket, which fails every read and write still pending on it.
    void cutOff() {
        cutTimer_.cancel();
        BoostError ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    websocket::stream<Stream> ws_;
    asio::steady_timer writerWake_;
    asio::steady_timer cutTimer_;
    bool closing_ = false;
};

// Builds a small HTTP reply with the request's HTTP version and keep-alive choice.
// prepare_payload() sets the body's length headers.
http::response<http::string_body> answer(const http::request<http::empty_body>& request, http::status status,
                                         std::string body, std::string_view contentType = "text/plain") {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::server, "zarnith-server");
    response.set(http::field::content_type, contentType);
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

}  // namespace

struct SyncServer::State {
    // Declared first so that it goes last: every timer and socket below belongs to it.
    asio::io_context io{1};
    // stop() closes the acceptor, and that ends acceptLoop().
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
    std::unique_ptr<Core> core;
    // Touched only on the I/O thread, so it needs no lock.
    std::size_t openConnections = 0;
    // Atomic because stop() may be called from any thread, a signal handler's included.
    std::atomic<bool> stopRequested{false};
    std::optional<asio::steady_timer> grace;

    asio::awaitable<void> acceptLoop() {
        while (acceptor.is_open()) {
            auto [error, socket] = co_await acceptor.async_accept(useTuple);
            if (error) {
                // operation_aborted or a closed acceptor means stop() closed it, so the loop ends
                // quietly.
                if (error == asio::error::operation_aborted || !acceptor.is_open())
                    co_return;
                // Out of descriptors, most likely: wait instead of spinning.
                ServerLog::event("accept-failed", {{"error", error.message()}});
                asio::steady_timer pause(io, std::chrono::milliseconds(100));
                co_await pause.async_wait(useTuple);
                continue;
            }
            // Beyond maxConnections, a new socket is closed at once without any reply.
            if (openConnections >= core->limits().maxConnections) {
                BoostError ignored;
                socket.close(ignored);
                continue;
            }
            asio::co_spawn(io, serve(std::move(socket)), ServerLog::reportEscape);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        ++openConnections;
        BoostError ignored;
        const auto remote = socket.remote_endpoint(ignored);
        const std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
        beast::tcp_stream plain(std::move(socket));
        // This one deadline covers the TLS handshake and the first HTTP request.
        plain.expires_after(core->limits().handshakeTimeout);
        if (tls) {
            TlsStream secure(std::move(plain), *tls);
            // A failed TLS handshake just ends the connection.
            auto [error] = co_await secure.async_handshake(asio::ssl::stream_base::server, useTuple);
            if (!error)
                co_await serveHttp(std::move(secure), peer);
        } else {
            co_await serveHttp(std::move(plain), peer);
        }
        // During a stop, the last connection to leave cancels the grace timer, and that stops the
        // I/O context at once.
        if (--openConnections == 0 && grace)
            grace->cancel();
    }

    template <class Stream>
    asio::awaitable<void> serveHttp(Stream stream, std::string peer) {
        beast::flat_buffer buffer(16 * 1024);
        // Serves keep-alive requests one after another until a read fails, a reply asks to close,
        // or the stream becomes a WebSocket.
        for (;;) {
            // Each request must arrive within handshakeTimeout, so an idle keep-alive connection
            // is dropped after that.
            beast::get_lowest_layer(stream).expires_after(core->limits().handshakeTimeout);
            http::request_parser<http::empty_body> parser;
            parser.header_limit(16 * 1024);
            auto [readError, count] = co_await http::async_read(stream, buffer, parser, useTuple);
            if (readError)
                co_return;
            http::request<http::empty_body> request = parser.release();
            const auto authorization = request.find(http::field::authorization);
            DeviceRequests::HttpRoute route = DeviceRequests::route(
                request.method() == http::verb::get, request.target(),
                authorization == request.end() ? std::nullopt : std::optional<std::string_view>(authorization->value()),
                websocket::is_upgrade(request));
            http::response<http::string_body> response;
            switch (route.kind) {
            case DeviceRequests::HttpRoute::Kind::webSocket: {
                // The device takes over the stream, so this HTTP loop ends here.
                auto device = std::make_shared<WebSocketDevice<Stream>>(*core, std::move(peer), std::move(stream));
                co_await device->run(std::move(request));
                co_return;
            }
            case DeviceRequests::HttpRoute::Kind::manifest:
                response = co_await manifest(request, std::move(route.token));
                break;
            case DeviceRequests::HttpRoute::Kind::health: {
                // The health check reads the last sequence on the store thread. Any error there
                // reports the store as unreachable with a 503.
                auto reachable = co_await core->onStore([](Store& store) { return store.lastSequence(); });
                response = reachable ? answer(request, http::status::ok, "ok\n")
                                     : answer(request, http::status::service_unavailable, "store unreachable\n");
                break;
            }
            case DeviceRequests::HttpRoute::Kind::methodNotAllowed:
                response = answer(request, http::status::method_not_allowed, "GET only\n");
                break;
            case DeviceRequests::HttpRoute::Kind::notFound:
                response = answer(request, http::status::not_found, "not found\n");
                break;
            }
            auto [writeError, written] = co_await http::async_write(stream, response, useTuple);
            if (writeError || !response.keep_alive())
                co_return;
        }
    }

    // No token, or a token that matches no record, gets 401 with a Bearer challenge. A store
    // error, whether during lookup or while building the body, gets 503 and a "store-error" event.
    asio::awaitable<http::response<http::string_body>> manifest(const http::request<http::empty_body>& request,
                                                                std::optional<std::string> token) {
        std::optional<TokenRecord> holder;
        if (token) {
            auto found = co_await core->authenticate(*token);
            if (!found) {
                ServerLog::event("store-error", {{"during", "manifest"}, {"error", found.error().message()}});
                co_return answer(request, http::status::service_unavailable, "store unavailable\n");
            }
            holder = std::move(*found);
        }
        if (!holder) {
            auto response = answer(request, http::status::unauthorized, "unauthorized\n");
            response.set(http::field::www_authenticate, "Bearer");
            co_return response;
        }
        auto body = co_await core->manifestBody(holder->space);
        if (!body) {
            ServerLog::event("store-error", {{"during", "manifest"}, {"error", body.error().message()}});
            co_return answer(request, http::status::service_unavailable, "store unavailable\n");
        }
        co_return answer(request, http::status::ok, std::move(*body), "application/json");
    }
};

// Fails early, before any Core exists, on bad TLS files, a bad address or a failed bind; only then
// is the Core built on the I/O context.
Result<std::unique_ptr<SyncServer>> SyncServer::create(ServerConfig config, std::unique_ptr<Store> store) {
    auto state = std::make_unique<State>();
    BoostError error;
    // TLS is configured when either the certificate or the key path is set, and both files are
    // then loaded.
    if (!config.tlsCertificate.empty() || !config.tlsKey.empty()) {
        asio::ssl::context tls(asio::ssl::context::tls_server);
        // Turning off SSLv2, SSLv3, TLS 1.0 and TLS 1.1 leaves TLS 1.2 and later.
        tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        if (tls.use_certificate_chain_file(config.tlsCertificate.string(), error); error)
            return std::error_code(error);
        if (tls.use_private_key_file(config.tlsKey.string(), asio::ssl::context::pem, error); error)
            return std::error_code(error);
        state->tls.emplace(std::move(tls));
    }
    const auto address = asio::ip::make_address(config.listenAddress, error);
    if (error)
        return std::error_code(error);
    const tcp::endpoint endpoint(address, config.port);
    state->acceptor.open(endpoint.protocol(), error);
    // Each step runs only if the one before succeeded; the first error is returned.
    if (!error)
        state->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        state->acceptor.bind(endpoint, error);
    if (!error)
        state->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return std::error_code(error);
    state->core = std::make_unique<Core>(std::move(config), std::move(store), state->io.get_executor());
    return std::unique_ptr<SyncServer>(new SyncServer(std::move(state)));
}

SyncServer::SyncServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

SyncServer::~SyncServer() {
    // Stopping the context first means no handler runs while the store worker drains.
    state_->io.stop();
    // Store work still queued posts its results to the I/O context, which must outlive it.
    state_->core->joinStore();
}

unsigned short SyncServer::port() const {
    BoostError ignored;
    return state_->acceptor.local_endpoint(ignored).port();
}

void SyncServer::run() {
    // Watching starts before accepting, so commits from other processes are signalled from the
    // first connection on.
    state_->core->startWatchingStore();
    asio::co_spawn(state_->io, state_->acceptLoop(), ServerLog::reportEscape);
    state_->io.run();
}

void SyncServer::stop() {
    // Only the first call acts; every later call returns at once.
    if (state_->stopRequested.exchange(true))
        return;
    // The work is posted because acceptor, Core and the counters are used only on the I/O thread.
    asio::post(state_->io, [state = state_.get()] {
        BoostError ignored;
        state->acceptor.close(ignored);
        state->core->closeAll();
        // Devices get their close frame; whatever is still running after the grace, or once the
        // last connection has gone, is dropped.
        state->grace.emplace(state->io, closeGrace + std::chrono::seconds(1));
        // Runs on expiry or on cancel, and stops the I/O context either way.
        state->grace->async_wait([state](BoostError) { state->io.stop(); });
        // With no connections open there is nothing to wait for, so the context stops at once.
        if (state->openConnections == 0)
            state->grace->cancel();
    });
}

}  // namespace zarnith::server
