// SPDX-License-Identifier: Apache-2.0
#pragma once

// A private message bus for tests, and a notification service on it that records what it is
// asked to show: the desktop's notification area without a desktop.
#include <optional>
#include <utility>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStringList>

#include "tests/support/qt/QtTestSupport.h"

namespace zarnith::testing {

// A session bus daemon that lives as long as the object.
class PrivateBus {
public:
    PrivateBus() {
        daemon_.setProgram(QStringLiteral("dbus-daemon"));
        daemon_.setArguments(
            {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        daemon_.start();
        if (daemon_.waitForStarted() && pumpUntil([&] { return daemon_.canReadLine(); }))
            address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~PrivateBus() {
        for (const QString& name : names_)
            QDBusConnection::disconnectFromBus(name);
        daemon_.kill();
        daemon_.waitForFinished();
    }

    bool isRunning() const { return !address_.isEmpty(); }
    QDBusConnection connect(const QString& name) {
        names_ << name;
        return QDBusConnection::connectToBus(address_, name);
    }

private:
    QProcess daemon_;
    QString address_;
    QStringList names_;
};

// Records every call it receives and answers Notify with a notification number.
class NotificationService final : public QDBusVirtualObject {
public:
    // Takes the service's name and object on `bus`; isServing() says whether that worked.
    NotificationService() = default;
    explicit NotificationService(QDBusConnection bus) : bus_(std::move(bus)) {
        serving_ = bus_->registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), this) &&
                   bus_->registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    ~NotificationService() override {
        if (bus_)
            bus_->unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }
    bool isServing() const { return serving_; }
    // The summaries (titles) of the Notify calls so far, in arrival order.
    QStringList titles() const {
        QStringList shown;
        for (const QDBusMessage& call : calls) {
            if (call.member() == QStringLiteral("Notify") && call.arguments().size() == 8)
                shown << call.arguments()[3].toString();
        }
        return shown;
    }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        calls.push_back(message);
        connection.send(message.createReply(QVariant::fromValue(1u)));
        return true;
    }
    std::vector<QDBusMessage> calls;

private:
    std::optional<QDBusConnection> bus_;
    bool serving_ = false;
};

}  // namespace zarnith::testing
