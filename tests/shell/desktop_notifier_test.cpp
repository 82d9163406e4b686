// SPDX-License-Identifier: Apache-2.0
// The freedesktop notifier against a notification service on a private message bus: a dbus-daemon
// of the test's own, on which a small service takes the name org.freedesktop.Notifications.
#include <gtest/gtest.h>

#include <QStandardPaths>

#include "shell/DesktopNotifier_linux.h"
#include "tests/shell/NotificationBus.h"

namespace zarnith {
namespace {

using testing::NotificationService;
using testing::PrivateBus;
using testing::pumpUntil;

// A real dbus-daemon is needed to run the private bus, so without one installed the test is
// skipped rather than failed.
TEST(FreedesktopNotifier, ShowsTheMessageThroughTheNotificationService) {
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    // The service and the notifier get separate connections to the same private bus, so the Notify
    // call goes through the daemon as it would between two processes.
    QDBusConnection serviceSide = bus.connect(QStringLiteral("notification-service"));
    NotificationService service;
    // The object path is registered before the well-known name is claimed, so any call routed to
    // that name finds a handler.
    ASSERT_TRUE(serviceSide.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &service));
    ASSERT_TRUE(serviceSide.registerService(QStringLiteral("org.freedesktop.Notifications")));

    FreedesktopNotifier notifier(bus.connect(QStringLiteral("notifier")));
    notifier.notify(QStringLiteral("zarnith keeps syncing"), QStringLiteral("Start zarnith again."));
    ASSERT_TRUE(pumpUntil([&] { return !service.calls.empty(); }));

    const QDBusMessage& call = service.calls.front();
    EXPECT_EQ(call.interface(), QStringLiteral("org.freedesktop.Notifications"));
    EXPECT_EQ(call.member(), QStringLiteral("Notify"));
    // This is the freedesktop Notify signature: app name, replaces id, icon, summary, body,
    // actions, hints and expire timeout.
    EXPECT_EQ(call.signature(), QStringLiteral("susssasa{sv}i"));
    const QList<QVariant> arguments = call.arguments();
    ASSERT_EQ(arguments.size(), 8);
    EXPECT_EQ(arguments[0].toString(), QStringLiteral("zarnith"));
    EXPECT_EQ(arguments[3].toString(), QStringLiteral("zarnith keeps syncing"));
    EXPECT_EQ(arguments[4].toString(), QStringLiteral("Start zarnith again."));
    // An expire timeout of -1 leaves the display time to the notification server.
    EXPECT_EQ(arguments[7].toInt(), -1);
    // The service is declared after serviceSide and is destroyed first, so the object is
    // unregistered here while the service still exists.
    serviceSide.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
}

}  // namespace
}  // namespace zarnith
