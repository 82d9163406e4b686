// SPDX-License-Identifier: Apache-2.0
#include "app/ServerTrust.h"

#include <QUrl>

namespace zarnith {

QString ServerTrust::pinFor(const QString& syncUrl) const {
    const QString server = CertificatePin::serverOf(syncUrl);
    // The empty-server test keeps a URL with no host from matching a pin whose recorded server is
    // also empty.
    if (pinnedCertificateSha256.isEmpty() || server.isEmpty() || server != pinnedCertificateServer)
        return {};
    return pinnedCertificateSha256;
}

namespace CertificatePin {

std::optional<QString> normalized(const QString& text) {
    QString digits = text.trimmed().toLower();
    // The text is already lowercased, so the prefixes are compared in lowercase. Only the first
    // prefix found is stripped.
    for (const QString& prefix : {QStringLiteral("sha256 fingerprint="), QStringLiteral("sha256:"),
                                  QStringLiteral("sha-256:"), QStringLiteral("sha256=")}) {
        if (digits.startsWith(prefix)) {
            digits = digits.mid(prefix.size()).trimmed();
            break;
        }
    }
    // Colons go wherever they are, but spaces between pairs stay and fail the hexadecimal check.
    digits.remove(QLatin1Char(':'));
    if (digits.size() != 64)
        return std::nullopt;
    for (const QChar c : digits)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return std::nullopt;
    return digits;
}

QString displayed(const QString& sha256) {
    QString text;
    // Each pair of digits is uppercased and joined by colons, so 64 digits become 32 pairs, 95
    // characters in all.
    for (qsizetype i = 0; i < sha256.size(); i += 2) {
        if (i > 0)
            text += QLatin1Char(':');
        text += sha256.mid(i, 2).toUpper();
    }
    return text;
}

QString serverOf(const QString& syncUrl) {
    const QUrl url(syncUrl, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty())
        return {};
    const int port = url.port(scheme == QLatin1String("wss") ? 443 : 80);
    return url.host().toLower() + QLatin1Char(':') + QString::number(port);
}

}  // namespace CertificatePin
}  // namespace zarnith
