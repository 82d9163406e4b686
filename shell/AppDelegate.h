// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <memory>

#include <QObject>

#include "app/AppState.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace zarnith {

class DesktopNotifier;
class HotKeyManager;
class SettingsWindow;

// Builds and owns the tray shell: the application state, the tray icon with its menu, the window
// and the hot key. Everything here runs on the main thread.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // What the delegate takes from its surroundings; the defaults are the real desktop.
    struct Environment {
        SyncRuntime runtime;
        AppServices services;                   // the state's stores, login item and engine
        HotKeyManager* hotKeys = nullptr;       // none: the process-wide HotKeyManager::shared()
        DesktopNotifier* notifier = nullptr;    // none: the desktop's notification service
        std::function<bool()> isTrayAvailable;  // none: ask the desktop
        std::function<void()> terminate;        // none: leave the application's event loop
    };

    AppDelegate();
    explicit AppDelegate(Environment environment, QObject* parent = nullptr);
    ~AppDelegate() override;

    // The launch, once the event loop is about to run: tray icon, hot key, window, auto-start.
    void applicationDidFinishLaunching();

    AppState& state() { return state_; }
    SettingsWindow* window() const { return window_.get(); }
    QSystemTrayIcon* statusItem() const { return statusItem_; }
    QMenu* menu() const { return menu_.get(); }

public slots:
    void showWindowAction();
    void startSyncAction();
    void stopSyncAction();
    void openFolderAction();
    void quitAction();

private:
    void createStatusItem();
    // The tray icon's tooltip: the name and version, then the badge's word and what is happening.
    void showStatusInTooltip();
    void showStatusIcon();
    void showWindow();
    void registerGlobalHotKey();
    void windowClosed();
    void setWindowLevel(bool floating);
    bool isTrayAvailable() const;

    Environment environment_;
    std::unique_ptr<DesktopNotifier> ownNotifier_;
    AppState state_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<SettingsWindow> window_;
    QSystemTrayIcon* statusItem_ = nullptr;
    QAction* quitMenuItem_ = nullptr;
    bool hasToldHowToReopen_ = false;
};

}  // namespace zarnith
