// SPDX-License-Identifier: Apache-2.0
// The listener: connections accepted, TLS set up where configured, and the server's start and stop.
#include "server/SyncServer.h"

#include <atomic>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "server/Core.h"
#include "server/HttpSession_beast.h"
#include "server/ServerLog.h"
#include "server/TlsSetup.h"

namespace zarnith::server {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using BoostError = boost::system::error_code;

}  // namespace

struct SyncServer::State {
    // Declared first so that it goes last: every timer and socket below belongs to it.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::unique_ptr<asio::ssl::context> tls;
    std::unique_ptr<Core> core;
    std::vector<HttpRoute> routes;
    std::size_t openConnections = 0;
    // It is atomic because stop() may be called from another thread; the exchange in stop() lets
    // only the first call go on.
    std::atomic<bool> stopRequested{false};
    // It is set only once stop() has run, so that serve's last exit stops the server early only
    // during a shutdown.
    std::optional<asio::steady_timer> grace;

    asio::awaitable<void> acceptLoop() {
        while (acceptor.is_open()) {
            auto [error, socket] = co_await acceptor.async_accept(useTuple);
            if (error) {
                // An aborted accept, or a closed acceptor, means stop() closed it, and accepting
                // ends.
                if (error == asio::error::operation_aborted || !acceptor.is_open())
                    co_return;
                // Out of descriptors, most likely: wait instead of spinning.
                ServerLog::event("accept-failed", {{"error", error.message()}});
                asio::steady_timer pause(io, std::chrono::milliseconds(100));
                co_await pause.async_wait(useTuple);
                continue;
            }
            // Over the limit, the socket is closed at once with no HTTP answer. The count covers
            // connections from the start of serve to its end, TLS handshakes included.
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
        // If the remote endpoint cannot be read, its error is ignored and the peer text comes from
        // a default-built endpoint.
        const auto remote = socket.remote_endpoint(ignored);
        const std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
        beast::tcp_stream plain(std::move(socket));
        // The same timeout bounds the TLS handshake; serveHttp resets it before each request.
        plain.expires_after(core->limits().handshakeTimeout);
        if (tls) {
            TlsStream secure(std::move(plain), *tls);
            auto [error] = co_await secure.async_handshake(asio::ssl::stream_base::server, useTuple);
            if (!error)
                co_await serveHttp(*core, routes, std::move(secure), peer);
        } else {
            co_await serveHttp(*core, routes, std::move(plain), peer);
        }
        // During a stop, the last connection to close cancels the grace timer. Its handler runs on
        // the cancel and stops the context at once.
        if (--openConnections == 0 && grace)
            grace->cancel();
    }
};

Result<std::unique_ptr<SyncServer>> SyncServer::create(ServerConfig config, std::unique_ptr<Store> store) {
    auto state = std::make_unique<State>();
    BoostError error;
    // Setting either path turns TLS on; a failure from serverTls ends create before any socket is
    // opened.
    if (!config.tlsCertificate.empty() || !config.tlsKey.empty()) {
        auto tls = serverTls(config.tlsCertificate, config.tlsKey);
        if (!tls)
            return tls.error();
        state->tls = std::move(*tls);
    }
    const auto address = asio::ip::make_address(config.listenAddress, error);
    if (error)
        return std::error_code(error);
    const tcp::endpoint endpoint(address, config.port);
    state->acceptor.open(endpoint.protocol(), error);
    // Each step runs only if the one before it succeeded, and the first error is returned.
    // reuse_address lets a restarted server bind while old connections linger.
    if (!error)
        state->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        state->acceptor.bind(endpoint, error);
    if (!error)
        state->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return std::error_code(error);
    // Core is built only once the listening socket exists, and it is given the same I/O context.
    state->core = std::make_unique<Core>(std::move(config), std::move(store), state->io.get_executor());
    state->routes = syncRoutes(*state->core);
    return std::unique_ptr<SyncServer>(new SyncServer(std::move(state)));
}

SyncServer::SyncServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

SyncServer::~SyncServer() {
    state_->io.stop();
    // Store work still queued posts its results to the I/O context, which must outlive it.
    state_->core->joinStore();
}

unsigned short SyncServer::port() const {
    BoostError ignored;
    // This is the port actually bound, which matters when config.port asked the system to choose
    // one; on error it is 0.
    return state_->acceptor.local_endpoint(ignored).port();
}

// This blocks the calling thread until the context stops, which stop() brings about through its
// grace timer.
void SyncServer::run() {
    state_->core->startWatchingStore();
    asio::co_spawn(state_->io, state_->acceptLoop(), ServerLog::reportEscape);
    state_->io.run();
}

void SyncServer::stop() {
    if (state_->stopRequested.exchange(true))
        return;
    // The shutdown is posted, so every member of the state is touched only on the I/O thread.
    asio::post(state_->io, [state = state_.get()] {
        BoostError ignored;
        state->acceptor.close(ignored);
        state->core->closeAll();
        // Devices get their close frame; whatever is still running after the grace, or once the
        // last connection has gone, is dropped.
        state->grace.emplace(state->io, closeGrace + std::chrono::seconds(1));
        // The handler runs whether the timer expires or is cancelled, and either way it stops the
        // context.
        state->grace->async_wait([state](BoostError) { state->io.stop(); });
        // With nothing open there is nothing to wait for, and cancelling stops the context right
        // away.
        if (state->openConnections == 0)
            state->grace->cancel();
    });
}

}  // namespace zarnith::server
