// SPDX-License-Identifier: Apache-2.0
#include "shell/SettingsWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "app/AppState.h"
#include "shell/SettingsView.h"

namespace zarnith {

SettingsWindow::SettingsWindow(AppState& state, QWidget* parent)
    : QWidget(parent, Qt::Window), view_(new SettingsView(state, this)) {
    setWindowTitle(QStringLiteral("zarnith ") + AppState::appVersionText());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    // The view's own minimum (900 wide) is above the window's; and where the desktop's fonts need
    // more than the usual size, the window grows rather than clip anything.
    ensurePolished();
    const QSize needed = layout->totalMinimumSize();
    setMinimumSize(minimumContentSize.expandedTo(needed));
    resize(contentSize.expandedTo(needed));
}

void SettingsWindow::setFloating(bool floating) {
    if (isFloating() == floating)
        return;
    // Changing the flags of a shown window hides it; it comes back where it was.
    const bool wasVisible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, floating);
    if (wasVisible)
        show();
}

bool SettingsWindow::isFloating() const { return windowFlags().testFlag(Qt::WindowStaysOnTopHint); }

void SettingsWindow::present() {
    if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    show();
    raise();
    activateWindow();
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
    event->accept();  // a top-level widget without delete-on-close is hidden, not destroyed
    emit closed();
}

}  // namespace zarnith
