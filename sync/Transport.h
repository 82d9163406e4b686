#pragma once

#include <string>
#include <system_error>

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

}  // namespace zarnith::transport
