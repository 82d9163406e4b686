/*
 * Helpers shared by the shell tests. pumpUntil lets a test wait on asynchronous work by turning
 * Qt's event loop, and logMessages makes log lines comparable as plain text. clearPreferences and
 * quickRuntime give each test an empty preference store and short reconnect timing.
 */
#include "tests/shell/ShellTestSupport.h"

#include <thread>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QSettings>

#include "app/AppState.h"

namespace zarnith::testing {

bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const QDeadlineTimer deadline(timeout);
    while (true) {
        // Events run before each check, and the condition is checked once more after the deadline,
        // so even a zero timeout tests it once.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (condition())
            return true;
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

QStringList logMessages(const AppState& state) {
    // Only a stamp at the very start of a line is removed: "[09:15:02] Sync started." becomes
    // "Sync started.".
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
    QStringList messages;
    for (QString line : state.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        messages << line.remove(stamp);
    return messages;
}

}  // namespace zarnith::testing

namespace zarnith::testing {

void clearPreferences() {
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("zarnith"), QStringLiteral("zarnith")).clear();
}

SyncRuntime quickRuntime() {
    SyncRuntime runtime;
    runtime.timing.reconnectPause = std::chrono::milliseconds(100);
    return runtime;
}

}  // namespace zarnith::testing
