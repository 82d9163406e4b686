// SPDX-License-Identifier: Apache-2.0
#include <cstring>
#include <iostream>
#include <utility>

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QTimer>

#include "app/AppState.h"
#include "app/ProcessHardening.h"
#include "shell/AppDelegate.h"
#include "shell/SingleInstance.h"
#include "shell/StatusIcon.h"

namespace {

// Answered before the application object exists: that one needs a display, these do not.
bool answeredWithoutDisplay(int argc, char* argv[], int& status) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "zarnith " << zarnith::AppState::appVersionText().mid(1).toStdString() << "\n";
            status = 0;
            return true;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << "Usage: zarnith [--help | --version]\n"
                         "Keeps a folder in sync with a zarnith server, from the system tray. Settings are in\n"
                         "the window (and ~/.config/zarnith/zarnith.conf), the token in the secret store;\n"
                         "zarnith-connect sets the server from a terminal. Starting zarnith while it runs\n"
                         "brings its window back.\n";
            status = 0;
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (int status = 0; answeredWithoutDisplay(argc, argv, status))
        return status;
    // First, while the process has one thread and before the token is read. A refusal would leave
    // the process as it was, with no better course than to run on, so the outcome is not reported.
    zarnith::ProcessHardening::disableCoreDumps();
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("zarnith"));
    QApplication::setApplicationName(QStringLiteral("zarnith"));
    QApplication::setApplicationVersion(zarnith::AppState::appVersionText().mid(1));
    QApplication::setDesktopFileName(QStringLiteral("zarnith"));
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(zarnith::StatusIcon::make(false, true))));

    zarnith::SingleInstance instance(zarnith::SingleInstance::defaultDirectory());
    if (!instance.claim())
        return instance.activateRunningInstance() ? 0 : 1;

    zarnith::AppDelegate::Environment environment;
    environment.runtime.hashCacheFile = zarnith::AppState::defaultHashCacheFile();
    environment.runtime.stateFolder = zarnith::AppState::defaultStateFolder();
    zarnith::AppDelegate delegate(std::move(environment));
    QObject::connect(&instance, &zarnith::SingleInstance::activationRequested, &delegate,
                     &zarnith::AppDelegate::showWindowAction);
    QTimer::singleShot(0, &delegate, &zarnith::AppDelegate::applicationDidFinishLaunching);
    return application.exec();
}
