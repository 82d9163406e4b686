// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <memory>

namespace zarnith {

// The desktop's system-wide key grab for one combination, Control + Alt + T. Each step reports 0
// on success or the platform's status number, which the caller prints. The platform back-end
// lives in GlobalHotKey_<platform>.cpp.
class GlobalHotKey {
public:
    // Reported by registerKey() where the desktop offers no key grab (no X11 display, e.g. Wayland).
    static constexpr int noKeyGrabService = -1;
    // Reported by installHandler() when there is no application to receive events.
    static constexpr int noApplication = -2;
    // Reported by registerKey() when no key of the keyboard map produces a T.
    static constexpr int keyNotInKeymap = -3;

    virtual ~GlobalHotKey() = default;

    // Starts receiving key events for the application; `pressed` runs on the main thread for every
    // press of the registered combination, while the handler is installed.
    virtual int installHandler(std::function<void()> pressed) = 0;
    // Grabs Control + Alt + T whatever the state of Num Lock and Caps Lock.
    virtual int registerKey() = 0;
    virtual void unregisterKey() = 0;
    virtual void removeHandler() = 0;
};

// The back-end for the platform the program runs on (chosen at run time where needed).
std::unique_ptr<GlobalHotKey> makePlatformGlobalHotKey();

}  // namespace zarnith
