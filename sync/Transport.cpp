// SPDX-License-Identifier: Apache-2.0
#include "sync/Transport.h"

#include "protocol/OpenSsl.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace zarnith::transport {
namespace {

// Names and issuers come from the peer: what is shown of them is bounded.
constexpr std::size_t longestCertificateText = 512;

// Gives an empty string when the memory BIO cannot be made or printing fails; otherwise the name
// in RFC 2253 form, cut to 512 bytes.
std::string nameText(const X509_NAME* name) {
    std::string text;
    BIO* out = BIO_new(BIO_s_mem());
    if (!out)
        return text;
    // Clearing ASN1_STRFLGS_ESC_MSB prints bytes above 0x7f as they are instead of as escapes, so
    // names in UTF-8 stay readable.
    if (X509_NAME_print_ex(out, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
        char* data = nullptr;
        // The memory BIO's data is not NUL-terminated, so the returned length bounds the copy.
        const long size = BIO_get_mem_data(out, &data);
        if (data && size > 0)
            text.assign(data, std::min(static_cast<std::size_t>(size), longestCertificateText));
    }
    BIO_free(out);
    return text;
}

// The DNS names and addresses the certificate is valid for, as "DNS:a, IP:b".
std::string alternativeNames(X509* certificate) {
    std::string text;
    // The decoded list belongs to this function and is freed below; null means the certificate has
    // no subjectAltName extension.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (!names)
        return text;
    // The loop stops adding entries once 512 bytes are reached; the final substr trims the entry
    // that crossed the bound.
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && text.size() < longestCertificateText; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        std::string entry;
        if (name->type == GEN_DNS) {
            const ASN1_STRING* dns = name->d.dNSName;
            entry = "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                         static_cast<std::size_t>(ASN1_STRING_length(dns)));
        } else if (name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = name->d.iPAddress;
            const unsigned char* bytes = ASN1_STRING_get0_data(ip);
            // Only 4- and 16-byte addresses are shown; any other length, like any name type
            // besides DNS and IP, leaves the entry empty so it is skipped.
            if (ASN1_STRING_length(ip) == 4) {
                asio::ip::address_v4::bytes_type v4;
                std::copy(bytes, bytes + 4, v4.begin());
                entry = "IP:" + asio::ip::address_v4(v4).to_string();
            } else if (ASN1_STRING_length(ip) == 16) {
                asio::ip::address_v6::bytes_type v6;
                std::copy(bytes, bytes + 16, v6.begin());
                entry = "IP:" + asio::ip::address_v6(v6).to_string();
            }
        }
        // The peer's bytes: nothing that could break a log line.
        for (char& c : entry)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                c = '?';
        if (!entry.empty())
            text += (text.empty() ? "" : ", ") + entry;
    }
    GENERAL_NAMES_free(names);
    return text.substr(0, longestCertificateText);
}

// Lowercase hex, two digits per digest byte with the high nibble first (0xab gives "ab"), so a
// SHA-256 digest gives 64 digits, the form a pin is compared in; empty when hashing fails.
std::string sha256Of(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xf];
    }
    return text;
}

// A host that parses as an IP address is matched against the certificate's IP entries, any other
// against its DNS names.
bool namesHost(X509* certificate, const std::string& host) {
    boost::system::error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    if (!notAnAddress)
        return X509_check_ip_asc(certificate, host.c_str(), 0) == 1;
    return X509_check_host(certificate, host.data(), host.size(), 0, nullptr) == 1;
}

// Gathers what the refusal callback reports: fingerprint, subject with its alternative names after
// "; ", issuer, and whether the certificate names `host`.
UntrustedCertificate describe(X509* certificate, const std::string& host, bool isPinMismatch) {
    UntrustedCertificate described;
    described.sha256 = sha256Of(certificate);
    described.subject = nameText(X509_get_subject_name(certificate));
    if (const std::string names = alternativeNames(certificate); !names.empty())
        described.subject += (described.subject.empty() ? "" : "; ") + names;
    described.issuer = nameText(X509_get_issuer_name(certificate));
    described.namesServer = namesHost(certificate, host);
    described.isPinMismatch = isPinMismatch;
    return described;
}

}  // namespace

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

// Each step runs only when the previous ones left no error, and the first error is what is
// returned.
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
        context.set_verify_callback(
            [host, pin = options.pinnedCertificateSha256, told = options.onUntrustedCertificate, isTold = false](
                bool preverified, asio::ssl::verify_context& verifying) mutable {
                X509_STORE_CTX* store = verifying.native_handle();
                X509* server = X509_STORE_CTX_get0_cert(store);
                // Depth 0 is the server's own certificate; higher depths are its issuers.
                const bool atServer = X509_STORE_CTX_get_error_depth(store) == 0;
                bool accepted = false;
                bool isPinMismatch = false;
                if (pin.empty()) {
                    // Without a pin the chain's verdict stands, and at depth 0 the host name must
                    // also match.
                    accepted = asio::ssl::host_name_verification(host)(preverified, verifying);
                } else if (!atServer) {
                    // Pinned: the chain's verdict is not asked, only the server's own certificate.
                    accepted = true;
                } else {
                    // A missing certificate counts as a mismatch; a matching pin still needs the
                    // host name, checked as if the chain were trusted so that a self-signed pinned
                    // certificate passes.
                    isPinMismatch = !server || sha256Of(server) != pin;
                    accepted = !isPinMismatch && asio::ssl::host_name_verification(host)(true, verifying);
                }
                // OpenSSL may ask again at the same depth for each fault; the first refusal is told.
                if (!accepted && server && told && !std::exchange(isTold, true))
                    told(describe(server, host, isPinMismatch));
                return accepted;
            },
            error);
    if (error)
        return std::error_code(error);
    return context;
}

// Leaves an IP address out of SNI and reports success; a failure takes its code from the OpenSSL
// error queue.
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

// Works on the coroutine's own executor; when `due()` has already passed on entry, the loop body
// never runs and `cut` is called at once.
asio::awaitable<void> expiry(std::function<SteadyClock::time_point()> due, std::function<void()> cut) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // `due` is read again after each wake: with a deadline of 10 s moved to 18 s by bytes at 8 s,
    // the timer fires at 10 s, finds now before 18 s, and waits again.
    for (auto at = due(); SteadyClock::now() < at; at = due()) {
        timer.expires_at(at);
        // as_tuple turns a cancelled wait into an error value rather than an exception, so the arm
        // returns quietly.
        auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // The work finished first; the timer may have fired just before it was told.
        if (error || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return;
    }
    // Reached only when the deadline has passed with no cancellation seen.
    cut();
}

}  // namespace zarnith::transport
