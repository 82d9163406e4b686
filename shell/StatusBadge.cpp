#include "shell/StatusBadge.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "shell/Fonts.h"

namespace zarnith {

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

StatusBadge::StatusBadge(QWidget* parent) : QWidget(parent), dot_(new Dot(this)), label_(new QLabel(this)) {
    label_->setFont(Fonts::headline(label_->font()));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(dot_, 0, Qt::AlignVCenter);
    row->addWidget(label_, 0, Qt::AlignVCenter);
    // The badge keeps its natural width; the title gives way instead.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    setStatus(false, false);
}

void StatusBadge::setStatus(bool running, bool connected) {
    color_ = colorFor(running, connected);
    dot_->setColor(color_);
    label_->setText(textFor(running, connected));
}

QString StatusBadge::text() const { return label_->text(); }

QColor StatusBadge::colorFor(bool running, bool connected) {
    if (connected)
        return QColor(0x34, 0xc7, 0x59);  // green
    if (running)
        return QColor(0xff, 0x95, 0x00);  // orange
    return QColor(0xff, 0x3b, 0x30);      // red
}

QString StatusBadge::textFor(bool running, bool connected) {
    if (connected)
        return QStringLiteral("Connected");
    if (running)
        return QStringLiteral("Reconnecting");
    return QStringLiteral("Stopped");
}

}  // namespace zarnith
