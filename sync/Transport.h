// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include "protocol/Result.h"
#include "sync/WebSocket.h"

// What the WebSocket and the HTTP client share: where to connect and how to trust the server.
namespace zarnith::transport {

struct Endpoint {
    bool tls = false;
    std::string host;       // as resolved and as named in the certificate: no brackets, decoded
    std::string port;       // the URL's port, or the scheme's default
    std::string hostField;  // the Host header: host and port as written in the URL
    std::string target;     // path and query; "/" when the path is empty
};

// The endpoint of `url`, whose scheme must be `plain` or `secure` (any letter case).
Result<Endpoint> endpointOf(boost::urls::url_view url, boost::urls::scheme plain, boost::urls::scheme secure);

// The client side of one TLS connection to `host`: the system's trust store plus the extra
// authority of `options`, with the peer's certificate and its host name always verified.
Result<asio::ssl::context> makeTlsContext(const TransportOptions& options, const std::string& host);

// Names `host` in the handshake (SNI) so that a server hosting several names picks the right
// certificate. An IP address is never sent as a name.
std::error_code setServerName(SSL* ssl, const std::string& host);

using SteadyClock = std::chrono::steady_clock;

// The deadline arm of `work || expiry(due, cut)`: completes once `due()` has passed, after calling
// `cut`, which ends whatever the work waits on (it closes the socket), so the `||` never waits on an
// operation that ignores cancellation. `due` is read again whenever it comes: a limit on silence
// moves as bytes arrive. When the work finishes first, the `||` cancels this arm and nothing is cut.
asio::awaitable<void> expiry(std::function<SteadyClock::time_point()> due, std::function<void()> cut);

// The one way this layer bounds a network exchange: `work` against the deadline `due`; none when the
// deadline came first and cut it. The work's waits end with an error once its socket is cut; it must
// not throw instead at its next step for the cancellation the `||` then sends it.
template <class T>
asio::awaitable<std::optional<T>> bounded(asio::awaitable<T> work, std::function<SteadyClock::time_point()> due,
                                          std::function<void()> cut) {
    using namespace asio::experimental::awaitable_operators;
    auto shielded = [](asio::awaitable<T> inner) -> asio::awaitable<T> {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_return co_await std::move(inner);
    };
    auto race = shielded(std::move(work)) || expiry(std::move(due), std::move(cut));
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1)
        co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

}  // namespace zarnith::transport
