// SPDX-License-Identifier: Apache-2.0
#include "shell/StatusBadge.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStringList>

#include "shell/Fonts.h"

namespace zarnith {

// Fixed at 10 x 10 pixels; `setColor` stores the colour and asks for a repaint, and `paintEvent`
// fills the widget's rectangle with an antialiased, outline-free circle of that colour.
class StatusBadge::Dot : public QWidget {
public:
    explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(10, 10); }
    void setColor(const QColor& color) {
        color_ = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_);
        painter.drawEllipse(rect());
    }

private:
    QColor color_;
};

StatusBadge::StatusBadge(QWidget* parent)
    : QWidget(parent), dot_(new Dot(this)), label_(new QLabel(this)), detail_(new QLabel(this)) {
    // The headline font is derived from the label's current font.
    label_->setFont(Fonts::headline(label_->font()));
    detail_->setObjectName(QStringLiteral("statusDetail"));
    // The placeholder text role is what dims the detail.
    detail_->setForegroundRole(QPalette::PlaceholderText);
    // Hidden until `setDetail` is given a non-empty text.
    detail_->hide();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(dot_, 0, Qt::AlignVCenter);
    row->addWidget(label_, 0, Qt::AlignVCenter);
    row->addWidget(detail_, 0, Qt::AlignVCenter);
    // The badge keeps its natural width; the title gives way instead.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    // Sets the dot and word before the badge is first shown: red and "Stopped".
    setStatus(Status::stopped);
}

void StatusBadge::setStatus(Status status) {
    // Kept so that `color()` answers without asking the dot.
    color_ = colorFor(status);
    dot_->setColor(color_);
    label_->setText(textFor(status));
}

QString StatusBadge::text() const { return label_->text(); }

void StatusBadge::setDetail(const QString& activity, const QString& warning) {
    QStringList parts;
    if (!activity.isEmpty())
        parts << activity;
    if (!warning.isEmpty())
        parts << warning;
    // Only non-empty parts are joined, so the separator appears only between two: "Uploading" and
    // "Disk full" give "Uploading · Disk full", and "Uploading" alone gives just that.
    detail_->setText(parts.join(QStringLiteral(" \u00b7 ")));
    detail_->setVisible(!parts.isEmpty());
}

QString StatusBadge::detail() const { return detail_->text(); }

// Checked in this order. With running, connected and needsAttention all true the result is
// attention. With running false, connected true and needsAttention true it is connected, since
// attention counts only while running. With running and connected false and waitingForKeychain
// true it is waitingForKeychain.
StatusBadge::Status StatusBadge::statusOf(bool running, bool connected, bool waitingForKeychain, bool needsAttention) {
    if (running && needsAttention)
        return Status::attention;
    if (connected)
        return Status::connected;
    if (running)
        return Status::reconnecting;
    return waitingForKeychain ? Status::waitingForKeychain : Status::stopped;
}

QColor StatusBadge::colorFor(Status status) {
    switch (status) {
    case Status::connected: return QColor(0x34, 0xc7, 0x59);  // green
    case Status::attention: return QColor(0xff, 0xcc, 0x00);  // yellow
    case Status::reconnecting:
    case Status::waitingForKeychain: return QColor(0xff, 0x95, 0x00);  // orange
    // `stopped` leaves the switch and shares the red after it, as does any value outside the
    // enumerators.
    case Status::stopped: break;
    }
    return QColor(0xff, 0x3b, 0x30);  // red
}

QString StatusBadge::textFor(Status status) {
    switch (status) {
    case Status::connected: return QStringLiteral("Connected");
    case Status::attention: return QStringLiteral("Needs attention");
    case Status::reconnecting: return QStringLiteral("Reconnecting");
    case Status::waitingForKeychain: return QStringLiteral("Waiting for keychain");
    // As in `colorFor`, `stopped` and any other value fall through to "Stopped".
    case Status::stopped: break;
    }
    return QStringLiteral("Stopped");
}

}  // namespace zarnith
