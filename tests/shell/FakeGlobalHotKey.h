// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/GlobalHotKey.h"

namespace zarnith::testing {

// A key grab whose outcome the test chooses, and whose key the test presses.
struct FakeKeyGrab {
    int installStatus = 0;
    int registerStatus = 0;
    std::vector<std::string> calls;  // "install", "register", "unregister", "remove", in order
    std::function<void()> pressed;   // the installed handler, while installed

    void press() const {
        if (pressed)
            pressed();
    }
};

class FakeGlobalHotKey final : public GlobalHotKey {
public:
    explicit FakeGlobalHotKey(std::shared_ptr<FakeKeyGrab> grab) : grab_(std::move(grab)) {}
    int installHandler(std::function<void()> pressed) override {
        grab_->calls.push_back("install");
        if (grab_->installStatus == 0)
            grab_->pressed = std::move(pressed);
        return grab_->installStatus;
    }
    int registerKey() override {
        grab_->calls.push_back("register");
        return grab_->registerStatus;
    }
    void unregisterKey() override { grab_->calls.push_back("unregister"); }
    void removeHandler() override {
        grab_->calls.push_back("remove");
        grab_->pressed = nullptr;
    }

private:
    std::shared_ptr<FakeKeyGrab> grab_;
};

}  // namespace zarnith::testing
