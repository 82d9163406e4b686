#pragma once

#include <QDBusConnection>

#include "shell/DesktopNotifier.h"

namespace zarnith {

// The freedesktop.org notification service (org.freedesktop.Notifications) on a D-Bus bus.
class FreedesktopNotifier final : public DesktopNotifier {
public:
    explicit FreedesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus());

    void notify(const QString& title, const QString& body) override;

private:
    QDBusConnection bus_;
};

}  // namespace zarnith
