#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QStringList>

#include "shell/GlobalHotKey.h"
#include "sync/SyncConfig.h"

namespace zarnith {
class AppState;
}

namespace zarnith::testing {

// Runs the Qt event loop until `condition` holds or `timeout` passes; returns the last value.
bool pumpUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The messages of the state's log, without their "[HH:mm:ss] " stamps, oldest first.
QStringList logMessages(const AppState& state);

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

namespace zarnith::testing {

// Forgets every stored preference of this test process (each test process has its own folder).
void clearPreferences();

// The engine's timing for tests: reconnects quickly, so that waiting for a connection is short.
SyncRuntime quickRuntime();

}  // namespace zarnith::testing
