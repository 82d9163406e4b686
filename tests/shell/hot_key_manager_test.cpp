// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <sstream>

#include <QGuiApplication>

#include "shell/HotKeyManager.h"
#include "tests/shell/FakeGlobalHotKey.h"
#include "tests/support/qt/QtTestSupport.h"

namespace zarnith {
namespace {

using testing::FakeGlobalHotKey;
using testing::FakeKeyGrab;
using Calls = std::vector<std::string>;

// The test and the fake hot key share one FakeKeyGrab, so the test can set statuses, read the call
// log and press the key. grab and console are declared before manager because manager is built
// from both.
struct Manager {
    std::shared_ptr<FakeKeyGrab> grab = std::make_shared<FakeKeyGrab>();
    std::ostringstream console;
    HotKeyManager manager{std::make_unique<FakeGlobalHotKey>(grab), console};
};

TEST(HotKeyManager, RunsTheActionOnEveryPress) {
    Manager m;
    int presses = 0;
    m.manager.registerControlOptionT([&] { ++presses; });
    EXPECT_TRUE(m.manager.isKeyRegistered());
    m.grab->press();
    m.grab->press();
    EXPECT_EQ(presses, 2);
    // When install and register both succeed, nothing is printed.
    EXPECT_EQ(m.console.str(), "");
}

// The install and register statuses decide how far registration gets. A failed install stops after
// "install" and keeps the action. A refused registration removes the handler again and drops the
// action. A missing key grab prints its status, -1.
TEST(HotKeyManager, ReportsEachFailureOnTheConsoleAndEndsInItsState) {
    struct Case {
        const char* name;
        int installStatus;
        int registerStatus;
        const char* output;
        bool keepsAction;
        Calls calls;
    };
    const Case cases[] = {
        {"handler install fails", 7, 0, "[zarnith] hotkey handler install failed: 7\n", true, {"install"}},
        {"registration refused",
         0,
         10,
         "[zarnith] hotkey registration failed: 10\n",
         false,
         {"install", "register", "remove"}},
        {"no key grab on this desktop",
         0,
         GlobalHotKey::noKeyGrabService,
         "[zarnith] hotkey registration failed: -1\n",
         false,
         {"install", "register", "remove"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Manager m;
        // The statuses have to be set before registerControlOptionT, which reads them while it
        // installs and registers.
        m.grab->installStatus = c.installStatus;
        m.grab->registerStatus = c.registerStatus;
        int presses = 0;
        m.manager.registerControlOptionT([&] { ++presses; });
        EXPECT_EQ(m.console.str(), c.output);
        EXPECT_EQ(m.manager.hasAction(), c.keepsAction);
        EXPECT_FALSE(m.manager.isKeyRegistered());
        EXPECT_FALSE(m.manager.isHandlerInstalled());
        EXPECT_EQ(m.grab->calls, c.calls);
        m.grab->press();  // nothing is installed that could deliver it
        EXPECT_EQ(presses, 0);
    }
}

TEST(HotKeyManager, ASecondRegistrationReplacesTheFirst) {
    Manager m;
    int first = 0;
    int second = 0;
    m.manager.registerControlOptionT([&] { ++first; });
    m.manager.registerControlOptionT([&] { ++second; });
    // The first grab is fully released (unregister, then remove) before the second is installed,
    // so a press reaches only the newer action.
    EXPECT_EQ(m.grab->calls, (Calls{"install", "register", "unregister", "remove", "install", "register"}));
    m.grab->press();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST(HotKeyManager, UnregisterReleasesTheKeyAndForgetsTheAction) {
    Manager m;
    m.manager.registerControlOptionT([] {});
    m.manager.unregister();
    EXPECT_EQ(m.grab->calls, (Calls{"install", "register", "unregister", "remove"}));
    EXPECT_FALSE(m.manager.hasAction());
    m.manager.unregister();  // nothing left to release
    // The second unregister makes no call to the grab, so the log stays at four entries.
    EXPECT_EQ(m.grab->calls.size(), 4u);
}

// Without an X11 display (here the offscreen platform) the desktop offers no key grab: the
// registration fails with its status and the application goes on.
TEST(HotKeyManager, PlatformGrabFailsWithoutAnX11Display) {
    // With an xcb platform a real grab could succeed, so the test only means something on other
    // platforms such as offscreen.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        GTEST_SKIP() << "an X11 display is present";
    std::ostringstream console;
    HotKeyManager manager(makePlatformGlobalHotKey(), console);
    manager.registerControlOptionT([] {});
    // A platform without a grab reports -1, the same status as the noKeyGrabService case above.
    EXPECT_EQ(console.str(), "[zarnith] hotkey registration failed: -1\n");
    EXPECT_FALSE(manager.isKeyRegistered());
}

}  // namespace
}  // namespace zarnith
