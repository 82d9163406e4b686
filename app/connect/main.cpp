// SPDX-License-Identifier: Apache-2.0
// zarnith-connect: gives zarnith a server to sync with. The address comes as the one argument and
// the token on standard input, never on the command line, where every user's `ps` would show it.
// Stores the address in the settings (sync starts when zarnith opens) and the token in the secret
// store, then reads the token back to be sure it is there.
//
// Exit status: 0 done; 2 bad use; 3 no usable secret store (the settings are saved; the token
// must be entered in zarnith's settings window by hand).
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>

#include "app/KeychainStore.h"
#include "app/SettingsStore.h"

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 2 || arguments[1].startsWith(QStringLiteral("-"))) {
        std::cerr << "Usage: zarnith-connect ws[s]://HOST[:PORT]/[PREFIX/]ws < TOKEN\n"
                     "Gives zarnith its server address and reads the device token from standard input.\n";
        return arguments.contains(QStringLiteral("--help")) ? 0 : 2;
    }
    const QUrl url(arguments[1], QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QStringLiteral("ws") && url.scheme() != QStringLiteral("wss")) ||
        url.host().isEmpty()) {
        std::cerr << "zarnith-connect: not a ws:// or wss:// address: " << arguments[1].toStdString() << "\n";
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
    if (status == 3)
        std::cerr << "zarnith-connect: this desktop has no usable secret store, so the token was not saved.\n";
    return status;
}
