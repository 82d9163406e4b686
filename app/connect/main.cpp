// SPDX-License-Identifier: Apache-2.0
// zarnith-connect: gives zarnith a server to sync with. The address comes as the one argument and
// the token on standard input, never on the command line, where every user's `ps` would show it.
// Stores the address in the settings (sync starts when zarnith opens) and the token in the secret
// store, then reads the token back to be sure it is there. --pin trusts the server's own certificate
// by its SHA-256 fingerprint, --ca an authority's certificate file; host names are checked either way.
//
// Exit status: 0 done; 2 bad use; 3 no usable secret store (the settings are saved; the token
// must be entered in zarnith's settings window by hand).
#include <iostream>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

#include "app/KeychainStore.h"
#include "app/ServerTrust.h"
#include "app/SettingsStore.h"

namespace {

constexpr const char* usage =
    "Usage: zarnith-connect [--pin SHA256 | --ca FILE] ws[s]://HOST[:PORT]/[PREFIX/]ws < TOKEN\n"
    "Gives zarnith its server address and reads the device token from standard input.\n"
    "  --pin SHA256  trust the server's own certificate by its SHA-256 fingerprint (as the server\n"
    "                prints it at start); any other certificate is then refused\n"
    "  --ca FILE     trust the certificate authority in FILE (PEM) besides the system's\n";

struct Request {
    QString address;
    std::optional<QString> pin;
    std::optional<QString> caFile;
};

// None, after saying why, on bad use.
std::optional<Request> parse(const QStringList& arguments) {
    Request request;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QStringLiteral("--pin") || argument == QStringLiteral("--ca")) {
            if (i + 1 >= arguments.size()) {
                std::cerr << "zarnith-connect: " << argument.toStdString() << " needs a value\n";
                return std::nullopt;
            }
            const QString value = arguments[++i];
            if (argument == QStringLiteral("--pin")) {
                request.pin = zarnith::CertificatePin::normalized(value);
                if (!request.pin) {
                    std::cerr << "zarnith-connect: not a SHA-256 fingerprint (64 hexadecimal digits, colons "
                                 "allowed): "
                              << value.toStdString() << "\n";
                    return std::nullopt;
                }
            } else {
                const QFileInfo file(value);
                if (!file.isFile() || !file.isReadable()) {
                    std::cerr << "zarnith-connect: cannot read the certificate file " << value.toStdString() << "\n";
                    return std::nullopt;
                }
                request.caFile = file.absoluteFilePath();
            }
        } else if (argument.startsWith(QLatin1Char('-')) || !request.address.isEmpty()) {
            std::cerr << usage;
            return std::nullopt;
        } else {
            request.address = argument;
        }
    }
    if (request.address.isEmpty()) {
        std::cerr << usage;
        return std::nullopt;
    }
    return request;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.contains(QStringLiteral("--help"))) {
        std::cout << usage;
        return 0;
    }
    const std::optional<Request> request = parse(arguments);
    if (!request)
        return 2;
    const QUrl url(request->address, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QStringLiteral("ws") && url.scheme() != QStringLiteral("wss")) ||
        url.host().isEmpty()) {
        std::cerr << "zarnith-connect: not a ws:// or wss:// address: " << request->address.toStdString() << "\n";
        return 2;
    }
    if ((request->pin || request->caFile) && url.scheme() != QStringLiteral("wss")) {
        std::cerr << "zarnith-connect: --pin and --ca are for wss:// addresses\n";
        return 2;
    }
    std::string line;
    std::getline(std::cin, line);
    const QString token = QString::fromStdString(line).trimmed();
    if (token.isEmpty()) {
        std::cerr << "zarnith-connect: no token on standard input\n";
        return 2;
    }

    zarnith::ZarnithSettings settings = zarnith::SettingsStore::load();
    settings.syncUrl = url.toString();
    settings.startSyncOnLaunch = true;
    zarnith::SettingsStore::save(settings);
    zarnith::ServerTrust trust = zarnith::SettingsStore::loadTrust();
    if (request->pin) {
        trust.pinnedCertificateSha256 = *request->pin;
        trust.pinnedCertificateServer = zarnith::CertificatePin::serverOf(settings.syncUrl);
    }
    if (request->caFile)
        trust.caCertificateFile = *request->caFile;
    zarnith::SettingsStore::saveTrust(trust);

    int status = 3;
    zarnith::KeychainStore::saveToken(token, [&] {
        zarnith::KeychainStore::loadToken(&application, [&](zarnith::KeychainStore::LoadedToken loaded) {
            status = loaded.isStoreReadable && loaded.token == token ? 0 : 3;
            application.quit();
        });
    });
    // A secret store that never answers (a keyring waiting for an unlock nobody gives) is no store.
    QTimer::singleShot(120'000, &application, &QCoreApplication::quit);
    application.exec();
    if (status == 3) {
        std::cerr << "zarnith-connect: this desktop has no usable secret store, so the token was not saved.\n";
        return status;
    }
    std::cout << "zarnith syncs with " << settings.syncUrl.toStdString();
    if (request->pin)
        std::cout << ", trusting its certificate " << zarnith::CertificatePin::displayed(*request->pin).toStdString();
    else if (request->caFile)
        std::cout << ", trusting the authority in " << request->caFile->toStdString();
    std::cout << ". The token is in the secret store. Sync starts when zarnith opens (quit and start it "
                 "again if it runs).\n";
    return status;
}
