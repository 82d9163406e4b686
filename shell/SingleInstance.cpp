// SPDX-License-Identifier: Apache-2.0
#include "shell/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <unistd.h>

namespace zarnith {
namespace {

constexpr QByteArrayView activateRequest = "activate\n";

}  // namespace

SingleInstance::SingleInstance(const QString& directory, QObject* parent)
    : QObject(parent), directory_(directory), lock_(QDir(directory).filePath(QStringLiteral("zarnith.lock"))) {
    // A lock whose owner has died is taken over at once, whatever its age.
    lock_.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultDirectory() {
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty())
        return runtime;
    return QDir::temp().filePath(QStringLiteral("zarnith-%1").arg(getuid()));
}

QString SingleInstance::socketPath() const { return QDir(directory_).filePath(QStringLiteral("zarnith.socket")); }

bool SingleInstance::claim() {
    QDir().mkpath(directory_);
    if (!lock_.tryLock(0))
        return false;
    // Holding the lock means no live instance listens here: a socket file left by one that
    // crashed is stale and goes.
    QLocalServer::removeServer(socketPath());
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    // Without the socket this instance still runs; it only cannot be called to the front.
    server_->listen(socketPath());
    return true;
}

void SingleInstance::acceptConnections() {
    while (QLocalSocket* connection = server_->nextPendingConnection()) {
        connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
        connect(connection, &QLocalSocket::readyRead, this, [this, connection] {
            while (connection->canReadLine()) {
                if (connection->readLine() == activateRequest.toByteArray())
                    emit activationRequested();
            }
        });
    }
}

bool SingleInstance::activateRunningInstance(int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (true) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
            socket.write(activateRequest.data(), activateRequest.size());
            const bool sent = socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()));
            socket.disconnectFromServer();
            return sent;
        }
        // The running instance may hold the lock but not listen yet.
        if (deadline.hasExpired())
            return false;
        QThread::msleep(100);
    }
}

}  // namespace zarnith
