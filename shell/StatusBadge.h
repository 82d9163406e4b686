// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;

namespace zarnith {

// The window's status at a glance: a coloured dot and a word, then in dimmed text what is
// happening (progress, the reason for reconnecting) and any lasting problem.
class StatusBadge : public QWidget {
    Q_OBJECT
public:
    // `attention`: running, but sync is not whole (the state's needsAttention); the detail says why.
    enum class Status { stopped, waitingForKeychain, reconnecting, connected, attention };

    explicit StatusBadge(QWidget* parent = nullptr);

    void setStatus(Status status);
    // Empty texts hide the detail.
    void setDetail(const QString& activity, const QString& warning);
    QColor color() const { return color_; }
    QString text() const;
    QString detail() const;

    // `connected` first, then `running`; a start that waits for the token shows as such. A run that
    // needs attention shows so whether connected or not.
    static Status statusOf(bool running, bool connected, bool waitingForKeychain, bool needsAttention = false);
    static QColor colorFor(Status status);
    static QString textFor(Status status);

private:
    class Dot;
    Dot* dot_;
    QLabel* label_;
    QLabel* detail_;
    QColor color_;
};

}  // namespace zarnith
