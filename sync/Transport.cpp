// SPDX-License-Identifier: Apache-2.0
#include "sync/Transport.h"

#include "protocol/OpenSsl.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace zarnith::transport {

Result<Endpoint> endpointOf(boost::urls::url_view url, boost::urls::scheme plain, boost::urls::scheme secure) {
    Endpoint endpoint;
    const auto scheme = url.scheme_id();
    if (scheme != plain && scheme != secure)
        return std::make_error_code(std::errc::protocol_not_supported);
    endpoint.tls = scheme == secure;
    endpoint.host = url.host_address();
    if (endpoint.host.empty())
        return std::make_error_code(std::errc::destination_address_required);
    endpoint.port =
        url.has_port() && !url.port().empty() ? std::string(url.port()) : std::string(endpoint.tls ? "443" : "80");
    endpoint.hostField = url.encoded_host_and_port();
    endpoint.target = url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
    if (url.has_query())
        endpoint.target += "?" + std::string(url.encoded_query());
    return endpoint;
}

Result<asio::ssl::context> makeTlsContext(const TransportOptions& options, const std::string& host) {
    keepOpenSslStateAtExit();
    asio::ssl::context context(asio::ssl::context::tls_client);
    boost::system::error_code error;
    context.set_default_verify_paths(error);
    if (!error && !options.extraCertificateAuthorityFile.empty())
        context.load_verify_file(options.extraCertificateAuthorityFile, error);
    if (!error)
        context.set_verify_mode(asio::ssl::verify_peer, error);
    if (!error)
        context.set_verify_callback(asio::ssl::host_name_verification(host), error);
    if (error)
        return std::error_code(error);
    return context;
}

std::error_code setServerName(SSL* ssl, const std::string& host) {
    boost::system::error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    if (!notAnAddress)
        return {};
    // The SSL_set_tlsext_host_name macro casts away const in C style, which the warnings refuse.
    if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) != 1)
        return boost::system::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    return {};
}

asio::awaitable<void> expiry(std::function<SteadyClock::time_point()> due, std::function<void()> cut) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto at = due(); SteadyClock::now() < at; at = due()) {
        timer.expires_at(at);
        auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // The work finished first; the timer may have fired just before it was told.
        if (error || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return;
    }
    cut();
}

}  // namespace zarnith::transport
