// SPDX-License-Identifier: Apache-2.0
// Widgets need a QApplication (the platform is chosen by QT_QPA_PLATFORM, offscreen under ctest).
// Every test runs with private preferences and without a session bus, so that nothing here reads
// or writes the user's own settings or secret store.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>

#include "tests/support/TempDir.h"

int main(int argc, char** argv) {
    const zarnith::testing::TempDir home;
    const QByteArray config = QByteArray::fromStdString((home / "config").string());
    qputenv("XDG_CONFIG_HOME", config);
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromUtf8(config));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
