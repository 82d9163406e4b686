// SPDX-License-Identifier: Apache-2.0
#include "shell/AppDelegate.h"

#include <utility>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QIcon>
#include <QMenu>
#include <QMetaObject>
#include <QPixmap>
#include <QPointer>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QUrl>

#include "shell/DesktopNotifier.h"
#include "shell/HotKeyManager.h"
#include "shell/SettingsView.h"
#include "shell/SettingsWindow.h"
#include "shell/StatusBadge.h"
#include "shell/StatusIcon.h"

namespace zarnith {
namespace {

QIcon statusIcon(bool running, bool connected) {
    return QIcon(QPixmap::fromImage(StatusIcon::make(running, connected)));
}

QString titleWithVersion() { return QStringLiteral("zarnith ") + AppState::appVersionText(); }

constexpr const char* howToReopen =
    "Window closed; sync goes on in the background. Start zarnith again to reopen the window; Ctrl+Q there quits.";

// Runs `work` on the main thread after the current main-thread work, unless `delegate` is gone by then.
template <class Work>
void postToMainThread(AppDelegate* delegate, Work work) {
    QMetaObject::invokeMethod(
        delegate,
        [guard = QPointer<AppDelegate>(delegate), work = std::move(work)] {
            if (guard)
                work(guard.data());
        },
        Qt::QueuedConnection);
}

}  // namespace

AppDelegate::AppDelegate() : AppDelegate(Environment{}) {}

AppDelegate::AppDelegate(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)), state_(environment_.services, environment_.runtime) {
    if (!environment_.notifier) {
        ownNotifier_ = makePlatformDesktopNotifier();
        environment_.notifier = ownNotifier_.get();
    }
    state_.setFolderChooser([this](const QString& title, const QString& startFolder) -> std::optional<QString> {
        const QString chosen =
            QFileDialog::getExistingDirectory(window_.get(), title, startFolder, QFileDialog::ShowDirsOnly);
        if (chosen.isEmpty())
            return std::nullopt;
        return chosen;
    });
    state_.setFolderOpener([this](const QString& path) {
        // Without a file manager (or the desktop's opener) nothing appears; the log says where to look.
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
            state_.log(QStringLiteral("Open Folder: no file manager could be started; the folder is ") + path);
    });
}

AppDelegate::~AppDelegate() {
    // The state's callbacks point back here; the state outlives this destructor's body.
    state_.setOnStatusChanged(nullptr);
    state_.setOnAlwaysOnTopChanged(nullptr);
}

void AppDelegate::applicationDidFinishLaunching() {
    // A sync client lives on after its window closes; the tray, a second launch or the hot key
    // are the ways back in.
    QApplication::setQuitOnLastWindowClosed(false);

    state_.setOnStatusChanged(
        [this](bool, bool) { postToMainThread(this, [](AppDelegate* self) { self->showStatusIcon(); }); });
    state_.setOnAlwaysOnTopChanged([this](bool alwaysOnTop) {
        postToMainThread(this, [alwaysOnTop](AppDelegate* self) { self->setWindowLevel(alwaysOnTop); });
    });

    createStatusItem();
    for (auto changed :
         {&AppState::isRunningChanged, &AppState::isConnectedChanged, &AppState::isWaitingForKeychainChanged})
        connect(&state_, changed, this, &AppDelegate::showStatusInTooltip);
    for (auto changed : {&AppState::activityTextChanged, &AppState::warningTextChanged})
        connect(&state_, changed, this, &AppDelegate::showStatusInTooltip);
    for (auto changed : {&AppState::needsAttentionChanged, &AppState::isCheckingTokenChanged})
        connect(&state_, changed, this, [this] {
            showStatusIcon();
            showStatusInTooltip();
        });
    connect(&state_, &AppState::notificationRequested, this,
            [this](const QString& title, const QString& body) { environment_.notifier->notify(title, body); });
    registerGlobalHotKey();
    showWindow();

    if (state_.startSyncOnLaunch() && !state_.didAutoStart()) {
        state_.setDidAutoStart(true);
        state_.log(QStringLiteral("Auto-start sync enabled."));
        state_.startSync();
    }
}

void AppDelegate::createStatusItem() {
    menu_ = std::make_unique<QMenu>();
    QAction* header = menu_->addAction(titleWithVersion());
    header->setEnabled(false);
    menu_->addSeparator();
    menu_->addAction(QStringLiteral("Open zarnith"), this, &AppDelegate::showWindowAction);
    menu_->addAction(QStringLiteral("Start Sync"), this, &AppDelegate::startSyncAction);
    menu_->addAction(QStringLiteral("Stop Sync"), this, &AppDelegate::stopSyncAction);
    menu_->addSeparator();
    menu_->addAction(QStringLiteral("Open Sync Folder"), this, &AppDelegate::openFolderAction);
    menu_->addSeparator();
    quitMenuItem_ = menu_->addAction(QStringLiteral("Quit"), this, &AppDelegate::quitAction);
    quitMenuItem_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    statusItem_ = new QSystemTrayIcon(statusIcon(false, false), this);
    statusItem_->setToolTip(titleWithVersion());
    showStatusInTooltip();
    statusItem_->setContextMenu(menu_.get());
    // Most trays open the context menu on a right click; a left click opens it too, as a tray
    // menu is this application's main entrance.
    connect(statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            menu_->popup(QCursor::pos());
    });
    statusItem_->show();
}

// A run that needs attention, or whose token is still being checked, takes the look of one that is
// not connected: green is kept for sync that is whole.
void AppDelegate::showStatusIcon() {
    if (statusItem_)
        statusItem_->setIcon(statusIcon(state_.isRunning(),
                                        state_.isConnected() && !state_.needsAttention() && !state_.isCheckingToken()));
}

void AppDelegate::showStatusInTooltip() {
    if (!statusItem_)
        return;
    const StatusBadge::Status status = StatusBadge::statusOf(state_.isRunning(), state_.isConnected(),
                                                             state_.isWaitingForKeychain(), state_.needsAttention());
    QStringList lines{titleWithVersion()};
    QString now = StatusBadge::textFor(status);
    if (!state_.activityText().isEmpty())
        now += QStringLiteral(": ") + state_.activityText();
    lines << now;
    if (!state_.warningText().isEmpty())
        lines << state_.warningText();
    statusItem_->setToolTip(lines.join(QLatin1Char('\n')));
}

void AppDelegate::showWindow() {
    if (!window_) {
        window_ = std::make_unique<SettingsWindow>(state_);
        connect(window_->view(), &SettingsView::alwaysOnTopSwitched, this,
                [this](bool alwaysOnTop) { setWindowLevel(alwaysOnTop); });
        connect(window_.get(), &SettingsWindow::closed, this, &AppDelegate::windowClosed);
        // Ctrl+Q quits from the window as well as from the tray menu.
        if (quitMenuItem_)
            window_->addAction(quitMenuItem_);
        window_->setFloating(state_.alwaysOnTop());
    }
    window_->present();
}

void AppDelegate::registerGlobalHotKey() {
    HotKeyManager& hotKeys = environment_.hotKeys ? *environment_.hotKeys : HotKeyManager::shared();
    hotKeys.registerControlOptionT([delegate = QPointer<AppDelegate>(this)] {
        if (!delegate)
            return;
        // The press is handled first; the state changes afterwards, on its own turn of the loop.
        postToMainThread(delegate.data(), [](AppDelegate* self) {
            AppState& state = self->state_;
            // A start that waits for the token counts as running: a second press cancels it.
            if (state.isRunning() || state.isWaitingForKeychain()) {
                state.stopSync();
                state.log(QStringLiteral("Hotkey stopped sync."));
            } else {
                state.log(QStringLiteral("Hotkey started sync."));
                state.startSync();
            }
        });
    });
}

void AppDelegate::windowClosed() {
    // Sync goes on after the window closes. With a tray the icon shows it and leads back; without
    // one nothing on screen does, so the user is told once how to get the window back.
    if (isTrayAvailable() || std::exchange(hasToldHowToReopen_, true))
        return;
    const QString message = QString::fromLatin1(howToReopen);
    state_.log(message);
    environment_.notifier->notify(QStringLiteral("zarnith keeps syncing"), message);
}

void AppDelegate::setWindowLevel(bool floating) {
    if (window_)
        window_->setFloating(floating);
}

bool AppDelegate::isTrayAvailable() const {
    return environment_.isTrayAvailable ? environment_.isTrayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

void AppDelegate::showWindowAction() { showWindow(); }
void AppDelegate::startSyncAction() { state_.startSync(); }
void AppDelegate::stopSyncAction() { state_.stopSync(); }
void AppDelegate::openFolderAction() { state_.openSyncFolder(); }

void AppDelegate::quitAction() {
    // Out of sight at once: the wait for the server to take the close is no frozen window.
    if (window_)
        window_->hide();
    if (statusItem_)
        statusItem_->hide();
    state_.stopSyncBeforeExit();
    if (environment_.terminate)
        environment_.terminate();
    else
        QCoreApplication::quit();
}

}  // namespace zarnith
