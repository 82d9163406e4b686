// SPDX-License-Identifier: Apache-2.0
#include "shell/DesktopNotifier_linux.h"

#include <utility>

#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace zarnith {

FreedesktopNotifier::FreedesktopNotifier(QDBusConnection bus) : bus_(std::move(bus)) {}

void FreedesktopNotifier::notify(const QString& title, const QString& body) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the server's).
    call << QStringLiteral("zarnith") << 0u << QStringLiteral("zarnith") << title << body << QStringList()
         << QVariantMap() << -1;
    // The answer is only the notification's number; nothing here waits for it. A desktop without the
    // service answers with an error that is dropped: the activity log carries the same message.
    (bus_ ? *bus_ : QDBusConnection::sessionBus()).send(call);
}

std::unique_ptr<DesktopNotifier> makePlatformDesktopNotifier() { return std::make_unique<FreedesktopNotifier>(); }

}  // namespace zarnith
