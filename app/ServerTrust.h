// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>

#include <QString>

namespace zarnith {

// How this device trusts its server beyond the system's certificate authorities, kept in the
// preferences beside the six settings: an extra authority's certificate file, or one pinned server
// certificate. The pin holds only for the server it was made for, so that a new address is never
// trusted by an old server's certificate.
struct ServerTrust {
    QString caCertificateFile;        // PEM file; empty: none
    QString pinnedCertificateSha256;  // 64 lowercase hexadecimal digits; empty: none
    QString pinnedCertificateServer;  // "host:port" of the address the pin was made for

    friend bool operator==(const ServerTrust&, const ServerTrust&) = default;

    // The pin for `syncUrl`, or empty when there is none for that server.
    QString pinFor(const QString& syncUrl) const;
};

namespace CertificatePin {

// A SHA-256 fingerprint as people copy it ("AB:CD:…", "abcd…", with "SHA256:" or
// "sha256 Fingerprint=" before it) as 64 lowercase hexadecimal digits; none if it is not one.
std::optional<QString> normalized(const QString& text);
// 64 hexadecimal digits as "AB:CD:…", the way `openssl x509 -fingerprint -sha256` prints them.
QString displayed(const QString& sha256);
// "host:port" of a ws or wss address (the scheme's port when none is written); empty if it has no host.
QString serverOf(const QString& syncUrl);

}  // namespace CertificatePin
}  // namespace zarnith
