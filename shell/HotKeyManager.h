// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>

#include "shell/GlobalHotKey.h"

namespace zarnith {

// Control + Alt + T, from anywhere on the desktop, runs one stored action. Failures to install
// the handler or register the key are printed to standard output (and nowhere else); the
// application works on without the hot key.
class HotKeyManager {
public:
    explicit HotKeyManager(std::unique_ptr<GlobalHotKey> platform, std::ostream& console);
    ~HotKeyManager();
    HotKeyManager(const HotKeyManager&) = delete;
    HotKeyManager& operator=(const HotKeyManager&) = delete;

    // The process-wide instance on the platform's back-end, created on first use.
    static HotKeyManager& shared();

    // Replaces any earlier registration and action. Option is the key labelled Alt on these keyboards.
    void registerControlOptionT(std::function<void()> action);
    // Removes the registration and forgets the action.
    void unregister();

    bool isHandlerInstalled() const { return isHandlerInstalled_; }
    bool isKeyRegistered() const { return isKeyRegistered_; }
    bool hasAction() const { return static_cast<bool>(action_); }

private:
    void pressed();

    std::unique_ptr<GlobalHotKey> platform_;
    std::ostream& console_;
    bool isHandlerInstalled_ = false;
    bool isKeyRegistered_ = false;
    std::function<void()> action_;
};

}  // namespace zarnith
