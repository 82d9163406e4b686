// SPDX-License-Identifier: Apache-2.0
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

int main(int argc, char* argv[]) {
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
