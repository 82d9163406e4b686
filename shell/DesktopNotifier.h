// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>

#include <QString>

namespace zarnith {

// A message in the desktop's notification area. Where the desktop has no notification service the
// message is not shown; callers say the same in the activity log, which always shows it. The
// platform back-end lives in DesktopNotifier_<platform>.cpp.
class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;

    // Hands the message to the desktop and returns at once, without waiting for it to be shown.
    virtual void notify(const QString& title, const QString& body) = 0;
};

// The back-end for the desktop the program runs on.
std::unique_ptr<DesktopNotifier> makePlatformDesktopNotifier();

}  // namespace zarnith
