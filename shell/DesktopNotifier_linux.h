// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>

#include <QDBusConnection>

#include "shell/DesktopNotifier.h"

namespace zarnith {

// The freedesktop.org notification service (org.freedesktop.Notifications) on a D-Bus bus.
class FreedesktopNotifier final : public DesktopNotifier {
public:
    // On the session bus, reached only when there is something to show.
    FreedesktopNotifier() = default;
    explicit FreedesktopNotifier(QDBusConnection bus);

    void notify(const QString& title, const QString& body) override;

private:
    std::optional<QDBusConnection> bus_;
};

}  // namespace zarnith
