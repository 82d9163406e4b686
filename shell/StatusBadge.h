#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;

namespace zarnith {

// The window's status at a glance: a coloured dot and a word.
class StatusBadge : public QWidget {
    Q_OBJECT
public:
    explicit StatusBadge(QWidget* parent = nullptr);

    void setStatus(bool running, bool connected);
    QColor color() const { return color_; }
    QString text() const;

    // Chosen from the two flags, `connected` first.
    static QColor colorFor(bool running, bool connected);
    static QString textFor(bool running, bool connected);

private:
    class Dot;
    Dot* dot_;
    QLabel* label_;
    QColor color_;
};

}  // namespace zarnith
