// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>

#include <QLockFile>
#include <QObject>
#include <QString>

class QLocalServer;

namespace zarnith {

// One running program per user: two engines on one folder would fight over it. The first launch
// holds a lock file and listens on a local socket beside it; a later launch finds the lock taken,
// asks the running one through the socket to show its window, and ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `directory` holds the lock and the socket: $XDG_RUNTIME_DIR where the session has one.
    explicit SingleInstance(const QString& directory, QObject* parent = nullptr);
    ~SingleInstance() override;

    static QString defaultDirectory();

    // Takes the lock and starts listening. False when another instance holds the lock.
    bool claim();
    // Asks the instance that holds the lock to come to the front; waits up to `timeoutMs` for it
    // to accept (it may still be starting). False when it could not be reached.
    bool activateRunningInstance(int timeoutMs = 5000);

    QString socketPath() const;

signals:
    // Another launch asked this instance to show itself.
    void activationRequested();

private:
    void acceptConnections();

    QString directory_;
    QLockFile lock_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace zarnith
