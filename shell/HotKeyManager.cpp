// SPDX-License-Identifier: Apache-2.0
#include "shell/HotKeyManager.h"

#include <iostream>
#include <utility>

namespace zarnith {

HotKeyManager::HotKeyManager(std::unique_ptr<GlobalHotKey> platform, std::ostream& console)
    : platform_(std::move(platform)), console_(console) {}

HotKeyManager::~HotKeyManager() { unregister(); }

HotKeyManager& HotKeyManager::shared() {
    // Built on the first call and destroyed at exit, whose destructor unregisters. Failures are
    // printed to std::cout.
    static HotKeyManager instance(makePlatformGlobalHotKey(), std::cout);
    return instance;
}

void HotKeyManager::registerControlOptionT(std::function<void()> action) {
    // Drops any earlier grab, handler and action first, so repeated calls never stack
    // registrations.
    unregister();
    action_ = std::move(action);

    // The lambda holds this. It stays valid because unregister, also run by the destructor,
    // removes the handler before the manager goes away.
    if (const int status = platform_->installHandler([this] { pressed(); }); status != 0) {
        console_ << "[zarnith] hotkey handler install failed: " << status << std::endl;
        return;
    }
    // The two flags record which steps succeeded, so unregister undoes only those.
    isHandlerInstalled_ = true;

    if (const int status = platform_->registerKey(); status != 0) {
        console_ << "[zarnith] hotkey registration failed: " << status << std::endl;
        // A failed grab also removes the handler and forgets the action, leaving all three queries
        // false.
        unregister();
        return;
    }
    isKeyRegistered_ = true;
}

void HotKeyManager::unregister() {
    // std::exchange clears the flag and returns its old value, so a second call does nothing.
    if (std::exchange(isKeyRegistered_, false))
        platform_->unregisterKey();
    if (std::exchange(isHandlerInstalled_, false))
        platform_->removeHandler();
    action_ = nullptr;
}

void HotKeyManager::pressed() {
    if (action_)
        action_();
}

}  // namespace zarnith
