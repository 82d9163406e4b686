// SPDX-License-Identifier: Apache-2.0
#include "tests/support/qt/QtTestSupport.h"

#include <thread>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>

#include <qt6keychain/keychain.h>

#include "app/AppState.h"
#include "app/KeychainStore.h"

namespace zarnith::testing {

// The condition is checked once after each pass over pending events, so even a zero timeout gives
// it one try. A 5 ms sleep between passes keeps the loop from spinning. False comes only once the
// deadline has passed with the condition still false.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const QDeadlineTimer deadline(timeout);
    while (true) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (condition())
            return true;
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

QStringList logMessages(const AppState& state) {
    // Compiled once. The anchor strips only a leading stamp of the exact form "[dd:dd:dd] ", so
    // brackets later in a message stay.
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
    QStringList messages;
    // Each line is taken by copy because remove changes it in place.
    for (QString line : state.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        messages << line.remove(stamp);
    return messages;
}

ConfigHome::ConfigHome() {
    // An optional keeps "unset" apart from "set but empty", so the destructor restores either case
    // exactly.
    if (qEnvironmentVariableIsSet("XDG_CONFIG_HOME"))
        previous_ = qgetenv("XDG_CONFIG_HOME");
    const QString path = QString::fromStdString(dir_.path().string());
    qputenv("XDG_CONFIG_HOME", path.toLocal8Bit());
    // QSettings keeps its folder once resolved, so setting the variable alone would not move it.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
}

ConfigHome::~ConfigHome() {
    if (previous_)
        qputenv("XDG_CONFIG_HOME", *previous_);
    else
        qunsetenv("XDG_CONFIG_HOME");
}

std::optional<QString> loadTokenNow(bool* isStoreReadable) {
    QObject context;
    bool storeReadable = false;
    bool done = false;
    std::optional<QString> token;
    // The callback writes into these locals through references. Pumping until done before
    // returning keeps them alive while it runs.
    KeychainStore::loadToken(&context, [&](KeychainStore::LoadedToken loaded) {
        token = std::move(loaded.token);
        storeReadable = loaded.isStoreReadable;
        done = true;
    });
    // Uses pumpUntil's default of 20 seconds, so a load that never answers throws instead of
    // hanging the test.
    if (!pumpUntil([&] { return done; }))
        throw std::runtime_error("token load did not finish");
    if (isStoreReadable)
        *isStoreReadable = storeReadable;
    return token;
}

void saveTokenNow(const QString& token) {
    bool done = false;
    KeychainStore::saveToken(token, [&] { done = true; });
    if (!pumpUntil([&] { return done; }))
        throw std::runtime_error("token save did not finish");
}

void saveBinaryTokenNow(const QByteArray& bytes) {
    // Goes to QKeychain directly, so arbitrary bytes can be stored under this service and key
    // without passing through KeychainStore::saveToken.
    auto* job = new QKeychain::WritePasswordJob(QStringLiteral("zarnith"));
    job->setKey(QStringLiteral("sync-token"));
    job->setBinaryData(bytes);
    bool done = false;
    QObject::connect(job, &QKeychain::Job::finished, [&] { done = true; });
    job->start();
    if (!pumpUntil([&] { return done; }))
        throw std::runtime_error("binary token save did not finish");
}

int runThisBinary(const std::string& filter, const std::vector<std::string>& environment) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZARNITH_APP_TEST_CHILD"), QStringLiteral("1"));
    for (const std::string& assignment : environment) {
        // Splits at the first '=', so "A=b=c" sets A to "b=c" and "HOME=" removes HOME.
        const auto equals = assignment.find('=');
        const QString name = QString::fromStdString(assignment.substr(0, equals));
        const QString value = QString::fromStdString(assignment.substr(equals + 1));
        if (value.isEmpty())
            env.remove(name);
        else
            env.insert(name, value);
    }
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=") + QString::fromStdString(filter)});
    // Waits at most two minutes. A timeout and a crash both give -1, while a failing test arrives
    // as the child's nonzero exit code.
    if (!child.waitForFinished(120'000) || child.exitStatus() != QProcess::NormalExit)
        return -1;
    return child.exitCode();
}

bool isChildRun() { return qEnvironmentVariableIsSet("ZARNITH_APP_TEST_CHILD"); }

void clearPreferences() {
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("zarnith"), QStringLiteral("zarnith"))
        .clear();
}

SyncRuntime quickRuntime() {
    SyncRuntime runtime;
    runtime.timing.reconnectPause = std::chrono::milliseconds(100);
    return runtime;
}

}  // namespace zarnith::testing
