// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <sstream>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>

#include <boost/json.hpp>

#include "app/SettingsStore.h"
#include "shell/AppDelegate.h"
#include "shell/DesktopNotifier.h"
#include "shell/HotKeyManager.h"
#include "shell/SettingsWindow.h"
#include "shell/StatusIcon.h"
#include "tests/shell/FakeGlobalHotKey.h"
#include "tests/support/qt/AppDoubles.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"

namespace zarnith {
namespace {

using testing::logMessages;
using testing::pumpUntil;

// The exact line that both the log and the desktop notification carry when the window closes
// without a tray; the tests count it to show it is said once.
const QString howToReopen = QStringLiteral(
    "Window closed; sync goes on in the background. Start zarnith again to reopen the window; Ctrl+Q there quits.");

// Keeps each notification as a title/body pair in arrival order, so a test can check what the
// delegate asked the desktop to show.
struct RecordingNotifier final : DesktopNotifier {
    void notify(const QString& title, const QString& body) override { shown.emplace_back(title, body); }
    std::vector<std::pair<QString, QString>> shown;
};

// Yields true only when the JSON is an object whose "type" is the string "hello"; a non-object, a
// missing key or a non-string type gives false instead of throwing.
bool isHello(const testing::ReceivedMessage& message) {
    const auto* object = message.json.if_object();
    const auto* type = object ? object->if_contains("type") : nullptr;
    return type && type->is_string() && type->get_string() == "hello";
}

// Every control of `window` lies inside it and has at least the height it needs: nothing is clipped.
void expectEverythingFits(const QWidget* window) {
    int controls = 0;
    for (const QWidget* widget : window->findChildren<QWidget*>()) {
        // Only labels, line edits, buttons and plain text views count; containers and hidden
        // widgets are skipped.
        const bool isControl = qobject_cast<const QLabel*>(widget) || qobject_cast<const QLineEdit*>(widget) ||
                               qobject_cast<const QAbstractButton*>(widget) ||
                               qobject_cast<const QPlainTextEdit*>(widget);
        if (!isControl || !widget->isVisible())
            continue;
        ++controls;
        // Names a failing control by object name and class in the test output.
        SCOPED_TRACE(widget->objectName().toStdString() + " " + widget->metaObject()->className());
        // The control's top-left corner in window coordinates, with its own size, is the rectangle
        // that must lie within the window.
        const QRect inWindow(widget->mapTo(window, QPoint(0, 0)), widget->size());
        EXPECT_TRUE(window->rect().contains(inWindow));
        EXPECT_GE(widget->height(), widget->minimumSizeHint().height());
    }
    // Keeps the check from passing on an empty or barely built window, where the loop would test
    // nothing.
    EXPECT_GE(controls, 20);
}

// Each test gets its own temporary folder, loopback server, fake key grab and recording notifier;
// the constructor wipes stored preferences first, so nothing carries over from an earlier test.
class AppDelegateTest : public ::testing::Test {
protected:
    AppDelegateTest() { testing::clearPreferences(); }

    // Stores the preferences a fresh launch reads: a folder below the test's own and the loopback server.
    void storePreferences(bool startSyncOnLaunch) {
        // The server address is this fixture's loopback server, so starting sync connects to it.
        SettingsStore::save(ZarnithSettings{QString::fromStdString((folder / "sync").string()),
                                            QString::fromStdString(server.wsUrl()), QStringLiteral("tester"),
                                            startSyncOnLaunch, false, false});
    }

    // Creates the delegate and runs its launch; `waitForToken` waits until the token has been read.
    AppDelegate& launch(bool waitForToken = true) {
        AppDelegate::Environment environment;
        environment.runtime = testing::quickRuntime();
        // Only tests that set tokens replace the secret store; the others keep the environment's
        // default.
        if (tokens)
            environment.services.tokens = tokens;
        environment.hotKeys = &hotKeys;
        environment.notifier = &notifier;
        // Reads the fixture field on every call, so a test can set isTrayAvailable before launch.
        environment.isTrayAvailable = [this] { return isTrayAvailable; };
        // Records the moment of quitting: whether sync still ran and, if the server had already
        // seen the client close, its close code. The zero wait only checks and never blocks.
        environment.terminate = [this] {
            ++terminations;
            wasRunningAtTermination = delegate->state().isRunning();
            if (server.waitForClientClose(std::chrono::milliseconds(0)))
                closeCodeAtTermination = server.lastCloseCode().value_or(0);
        };
        delegate = std::make_unique<AppDelegate>(std::move(environment));
        delegate->applicationDidFinishLaunching();
        // Without this wait, a test can act while the token read is still pending.
        if (waitForToken) {
            EXPECT_TRUE(pumpUntil([&] { return delegate->state().isTokenLoaded(); }));
        }
        return *delegate;
    }

    // The body colour of the tray icon as it is shown now.
    QColor trayIconColor() const {
        // Renders at device pixel ratio 2 and samples one fixed pixel; the tests compare only its
        // RGB, so alpha never matters.
        const QImage image = delegate->statusItem()->icon().pixmap(QSize(18, 18), 2.0).toImage();
        return image.pixelColor(10, 24);
    }

    testing::TempDir folder;
    testing::LoopbackServer server;
    // Shared by the test and the fake, so the test can still press the key and read the call list
    // after the fake has moved into HotKeyManager.
    std::shared_ptr<testing::FakeKeyGrab> keyGrab = std::make_shared<testing::FakeKeyGrab>();
    std::ostringstream console;
    // HotKeyManager's console output goes into this string stream.
    HotKeyManager hotKeys{std::make_unique<testing::FakeGlobalHotKey>(keyGrab), console};
    RecordingNotifier notifier;
    bool isTrayAvailable = true;
    int terminations = 0;
    bool wasRunningAtTermination = false;
    int closeCodeAtTermination = 0;
    // Declared after server, hotKeys and notifier, so it is destroyed before them while the
    // pointers it was given still point at live objects.
    std::unique_ptr<AppDelegate> delegate;
    // The secret store in memory for the tests that answer its read themselves; the real one otherwise.
    std::shared_ptr<testing::MemoryTokens> tokens;
};

// The offscreen platform has no file manager to start, as a desktop without one: the log says so,
// and where the folder is, instead of nothing happening at all.
TEST_F(AppDelegateTest, OpenFolderWithoutAFileManagerSaysWhereTheFolderIs) {
    storePreferences(false);
    launch();
    // The offscreen platform cannot start a file manager, so the action falls back to logging the
    // path; the folder is created either way.
    delegate->openFolderAction();
    const QString folderPath = QString::fromStdString((folder / "sync").string());
    EXPECT_TRUE(std::filesystem::is_directory(folder / "sync"));
    EXPECT_TRUE(logMessages(delegate->state())
                    .contains("Open Folder: no file manager could be started; the folder is " + folderPath))
        << delegate->state().logText().toStdString();
}

TEST_F(AppDelegateTest, MenuHasItsItemsInOrder) {
    launch();
    // The positions the other tests rely on: 2 is Open zarnith, 3 Start Sync, 4 Stop Sync, 6 Open
    // Sync Folder, and the last is Quit.
    const QList<QAction*> items = delegate->menu()->actions();
    const QString header = QStringLiteral("zarnith ") + AppState::appVersionText();
    const QStringList expected = {header, "-",   "Open zarnith", "Start Sync", "Stop Sync", "-", "Open Sync Folder",
                                  "-",    "Quit"};
    QStringList titles;
    for (const QAction* item : items)
        titles << (item->isSeparator() ? QStringLiteral("-") : item->text());
    EXPECT_EQ(titles, expected);
    EXPECT_EQ(header, QStringLiteral("zarnith v0.1.5.4"));
    // Only the first item, the header, is disabled; every other item and separator is enabled.
    for (const QAction* item : items)
        EXPECT_EQ(item->isEnabled(), item != items.first()) << item->text().toStdString();
    EXPECT_EQ(items.last()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
    EXPECT_EQ(delegate->statusItem()->contextMenu(), delegate->menu());
    // The name and version first; what is happening follows on its own line.
    EXPECT_EQ(delegate->statusItem()->toolTip().section('\n', 0, 0), header);
}

TEST_F(AppDelegateTest, MenuItemsDriveTheState) {
    storePreferences(false);
    launch();
    const QList<QAction*> items = delegate->menu()->actions();
    items[3]->trigger();  // Start Sync
    EXPECT_TRUE(delegate->state().isRunning());
    ASSERT_TRUE(server.waitForConnectionCount(1));
    // Starting while already running makes the server see a second connection.
    items[3]->trigger();  // again: the client is replaced
    EXPECT_TRUE(server.waitForConnectionCount(2));
    items[4]->trigger();  // Stop Sync
    EXPECT_FALSE(delegate->state().isRunning());
    items[4]->trigger();  // while stopped it only clears the flags again
    EXPECT_FALSE(delegate->state().isRunning());
    // The folder is created even though the launch never made it.
    items[6]->trigger();  // Open Sync Folder creates the folder
    EXPECT_TRUE(std::filesystem::is_directory(folder / "sync"));
}

TEST_F(AppDelegateTest, WindowOpensAtLaunchAndClosingOnlyHidesIt) {
    launch();
    SettingsWindow* window = delegate->window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("zarnith v0.1.5.4"));
    // Exactly 920 x 620, the log view taking what the rest leaves, and all of it shown.
    EXPECT_EQ(window->size(), QSize(920, 620));
    EXPECT_EQ(window->minimumWidth(), 900);  // the view's own minimum
    EXPECT_GE(window->minimumHeight(), 560);
    expectEverythingFits(window);
    const auto* log = window->findChild<QPlainTextEdit*>(QStringLiteral("logView"));
    // At least six lines of log text are visible.
    EXPECT_GE(log->height(), 6 * log->fontMetrics().lineSpacing());
    // The log view ends 16 pixels above the window's bottom, so it takes every pixel of height the
    // other controls leave.
    EXPECT_EQ(log->mapTo(window, QPoint(0, log->height())).y() + 16, window->height());

    window->close();
    EXPECT_FALSE(window->isVisible());
    // Closing hides the window rather than destroying it: the delegate keeps the same window, and
    // no termination is asked for.
    EXPECT_EQ(delegate->window(), window);
    EXPECT_EQ(terminations, 0);

    // "Open zarnith" brings the same window back, centred again after being moved.
    window->move(0, 0);
    // The frame centre must land within 2 pixels of the available screen centre, which allows for
    // rounding.
    delegate->menu()->actions()[2]->trigger();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(delegate->window(), window);
    const QPoint centre = window->screen()->availableGeometry().center();
    EXPECT_LE((window->frameGeometry().center() - centre).manhattanLength(), 2);
}

TEST_F(AppDelegateTest, WithoutATrayClosingTheWindowKeepsSyncingAndSaysOnceHowToReopen) {
    storePreferences(false);
    isTrayAvailable = false;
    launch();
    delegate->state().startSync();
    ASSERT_TRUE(server.waitForConnectionCount(1));
    // Two rounds of closing and reopening show that the reopen hint comes only from the first
    // close.
    for (int close = 0; close < 2; ++close) {
        delegate->window()->close();
        EXPECT_FALSE(delegate->window()->isVisible());
        delegate->showWindowAction();  // as a second launch does
        EXPECT_TRUE(delegate->window()->isVisible());
    }
    EXPECT_EQ(terminations, 0);
    EXPECT_TRUE(delegate->state().isRunning());
    // Sync keeps its connection through both closes.
    EXPECT_TRUE(server.isConnected());
    EXPECT_EQ(logMessages(delegate->state()).count(howToReopen), 1);
    ASSERT_EQ(notifier.shown.size(), 1u);
    EXPECT_EQ(notifier.shown[0].second, howToReopen);
}

TEST_F(AppDelegateTest, WithATrayClosingTheWindowSaysNothing) {
    launch();
    delegate->window()->close();
    EXPECT_EQ(terminations, 0);
    // With a tray, the reopen hint is neither logged nor sent to the desktop.
    EXPECT_FALSE(logMessages(delegate->state()).contains(howToReopen));
    EXPECT_TRUE(notifier.shown.empty());
}

TEST_F(AppDelegateTest, QuitStopsSyncFirst) {
    storePreferences(false);
    launch();
    delegate->state().startSync();
    ASSERT_TRUE(server.waitForConnectionCount(1));
    // Connected on the engine's side too: a connection still opening is cut, with no close to send.
    ASSERT_TRUE(pumpUntil([&] { return delegate->state().isConnected(); }));
    // The last item is Quit.
    delegate->menu()->actions().last()->trigger();
    EXPECT_EQ(terminations, 1);
    // terminate already saw sync stopped, so the stop happens before termination, not after it.
    EXPECT_FALSE(wasRunningAtTermination);
    // A process ends at its termination: the server must have had the close by then.
    EXPECT_EQ(closeCodeAtTermination, 1001);
    EXPECT_TRUE(server.waitForDisconnect());
}

TEST_F(AppDelegateTest, WindowLevelFollowsTheSwitchAtOnceAndTheSave) {
    launch();
    SettingsWindow* window = delegate->window();
    ASSERT_FALSE(window->isFloating());
    // Clicking the switch floats the window at once, before any save.
    window->findChild<QCheckBox*>(QStringLiteral("alwaysOnTopSwitch"))->click();
    EXPECT_TRUE(window->isFloating());
    EXPECT_TRUE(window->isVisible());

    delegate->state().setAlwaysOnTop(false);
    delegate->state().saveSettings();  // the level follows after the save's own work
    EXPECT_TRUE(pumpUntil([&] { return !window->isFloating(); }));
}

TEST_F(AppDelegateTest, WindowStartsFloatingWhenStoredSo) {
    // The address is never used, because auto-start is off; with the last flag set, the window
    // floats as soon as launch returns.
    SettingsStore::save(ZarnithSettings{QStringLiteral("/tmp/x"), QStringLiteral("ws://127.0.0.1:1/ws"),
                                        QStringLiteral("n"), false, false, true});
    launch();
    EXPECT_TRUE(delegate->window()->isFloating());
}

TEST_F(AppDelegateTest, TrayIconFollowsTheConnection) {
    storePreferences(false);
    launch();
    // The expected colours come from StatusIcon::baseColor itself, so the test checks which state
    // is shown and not the palette.
    const QColor stopped = StatusIcon::baseColor(false, false);
    const QColor running = StatusIcon::baseColor(true, false);
    const QColor connected = StatusIcon::baseColor(true, true);
    EXPECT_EQ(trayIconColor().rgb(), stopped.rgb());

    // Refusing WebSockets keeps the client running but unconnected, so the running colour can be
    // seen before the connected one.
    server.refuseWebSockets(true);
    delegate->state().startSync();
    EXPECT_TRUE(pumpUntil([&] { return trayIconColor().rgb() == running.rgb(); }));
    server.refuseWebSockets(false);
    EXPECT_TRUE(pumpUntil([&] { return trayIconColor().rgb() == connected.rgb(); }));
    delegate->state().stopSync();
    EXPECT_TRUE(pumpUntil([&] { return trayIconColor().rgb() == stopped.rgb(); }));
}

TEST_F(AppDelegateTest, HotKeyStartsAndStopsSync) {
    storePreferences(false);
    launch();
    keyGrab->press();
    EXPECT_FALSE(delegate->state().isRunning());  // the toggle runs on its own turn of the loop
    ASSERT_TRUE(pumpUntil([&] { return delegate->state().isRunning(); }));
    // mid(1, 3) skips the launch's "Ready." line and takes the next three entries, in order.
    EXPECT_EQ(logMessages(delegate->state()).mid(1, 3),
              (QStringList{"Hotkey started sync.", "Settings saved.", "Sync started."}));
    // The client's hello shows that the connection really opened.
    EXPECT_TRUE(server.waitForMessage(isHello).has_value());

    keyGrab->press();
    ASSERT_TRUE(pumpUntil([&] { return !delegate->state().isRunning(); }));
    ASSERT_TRUE(pumpUntil([&] { return logMessages(delegate->state()).contains(QStringLiteral("Stopped.")); }));
    const QStringList messages = logMessages(delegate->state());
    // The hotkey message comes before the last "Stopped.", so it is logged when the stop is asked
    // for.
    EXPECT_LT(messages.indexOf(QStringLiteral("Hotkey stopped sync.")),
              messages.lastIndexOf(QStringLiteral("Stopped.")));
    EXPECT_TRUE(server.waitForClientClose());
    // 1001 is the WebSocket close code for going away.
    EXPECT_EQ(server.lastCloseCode(), 1001);
}

// The secret store may hold a start for long (an unlock prompt); the hot key then stops it instead
// of asking for it once more.
TEST_F(AppDelegateTest, HotKeyStopsAStartThatWaitsForTheKeychain) {
    storePreferences(false);
    tokens = std::make_shared<testing::MemoryTokens>();
    // holdReads keeps the token read pending until answerRead, so the start stays waiting for the
    // keychain.
    tokens->holdReads = true;
    launch(false);
    delegate->state().startSync();
    ASSERT_TRUE(delegate->state().isWaitingForKeychain());
    keyGrab->press();
    // Waits for the hotkey's line, the third entry.
    ASSERT_TRUE(pumpUntil([&] { return logMessages(delegate->state()).size() >= 3; }));
    EXPECT_EQ(logMessages(delegate->state()),
              (QStringList{"Ready. Config: UserDefaults + Keychain", "Waiting for the keychain before starting sync.",
                           "Hotkey stopped sync."}));
    EXPECT_FALSE(delegate->state().isWaitingForKeychain());
    // Answering the held read afterwards must not start sync, and the server never sees a
    // connection.
    ASSERT_TRUE(tokens->answerRead());
    EXPECT_FALSE(delegate->state().isRunning());
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(AppDelegateTest, HotKeyPressAfterTheDelegateIsGoneDoesNothing) {
    launch();
    keyGrab->press();
    delegate.reset();  // before the posted toggle runs
    QCoreApplication::processEvents();
    keyGrab->press();  // the registration outlives the delegate here
    QCoreApplication::processEvents();
    // The fake still holds a handler; the test passes only if the posted toggle and the second
    // press ran after the delegate was gone without failing.
    EXPECT_TRUE(keyGrab->pressed != nullptr);
}

TEST_F(AppDelegateTest, HotKeyWithABadServerAddressLeavesSyncStopped) {
    // An empty server URL passes the save but fails the start.
    SettingsStore::save(ZarnithSettings{QString::fromStdString((folder / "sync").string()), QString(),
                                        QStringLiteral("tester"), false, false, false});
    launch();
    keyGrab->press();
    // Four lines: "Ready.", then the three lines of the failed hotkey start.
    ASSERT_TRUE(pumpUntil([&] { return logMessages(delegate->state()).size() >= 4; }));
    EXPECT_EQ(logMessages(delegate->state()).mid(1),
              (QStringList{"Hotkey started sync.", "Settings saved.", "Start failed: bad server URL."}));
    EXPECT_FALSE(delegate->state().isRunning());
}

TEST_F(AppDelegateTest, AutoStartRunsOnceAfterTheWindowIsShown) {
    storePreferences(true);
    bool wasWindowShownAtStart = false;
    // The environment is built by hand so the signal can be connected before launch; runtime and
    // tokens stay at their defaults.
    AppDelegate::Environment environment;
    environment.hotKeys = &hotKeys;
    environment.notifier = &notifier;
    environment.isTrayAvailable = [] { return true; };
    environment.terminate = [] {};
    delegate = std::make_unique<AppDelegate>(std::move(environment));
    // Connected before launch, so the first switch to running records whether the window was
    // visible at that moment.
    QObject::connect(&delegate->state(), &AppState::isRunningChanged, [&](bool running) {
        if (running)
            wasWindowShownAtStart = delegate->window() && delegate->window()->isVisible();
    });
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(pumpUntil([&] { return delegate->state().isRunning(); }));
    EXPECT_TRUE(wasWindowShownAtStart);
    EXPECT_TRUE(delegate->state().didAutoStart());
    // The launch does not wait for the secret store; the start does, and says so.
    EXPECT_EQ(logMessages(delegate->state()),
              (QStringList{"Ready. Config: UserDefaults + Keychain", "Auto-start sync enabled.",
                           "Waiting for the keychain before starting sync.", "Settings saved.", "Sync started."}));
    EXPECT_TRUE(server.waitForConnectionCount(1));
}

TEST_F(AppDelegateTest, WithoutAutoStartOnlyTheFirstLineIsLogged) {
    storePreferences(false);
    launch();
    // One more pass of events lets anything posted during launch run, so a stray start would show
    // in the log.
    QCoreApplication::processEvents();
    EXPECT_EQ(logMessages(delegate->state()), QStringList{"Ready. Config: UserDefaults + Keychain"});
    EXPECT_FALSE(delegate->state().isRunning());
    EXPECT_EQ(trayIconColor().rgb(), StatusIcon::baseColor(false, false).rgb());
}

}  // namespace
}  // namespace zarnith
