// SPDX-License-Identifier: Apache-2.0
#include "server/TlsSetup.h"

namespace zarnith::server {

// Builds a server-only context whose options leave TLS 1.2 and newer as the only protocols
// enabled. The first load that fails returns its error as a std::error_code, and the half-set-up
// context is dropped with it.
Result<std::unique_ptr<boost::asio::ssl::context>> serverTls(const std::filesystem::path& certificate,
                                                             const std::filesystem::path& key) {
    namespace ssl = boost::asio::ssl;
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    boost::system::error_code error;
    if (tls->use_certificate_chain_file(certificate.string(), error); error)
        return std::error_code(error);
    if (tls->use_private_key_file(key.string(), ssl::context::pem, error); error)
        return std::error_code(error);
    return tls;
}

}  // namespace zarnith::server
