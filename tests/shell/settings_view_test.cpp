// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

#include "app/AppState.h"
#include "app/ServerTrust.h"
#include "app/SettingsStore.h"
#include "shell/SettingsView.h"
#include "shell/StatusBadge.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/qt/AppDoubles.h"

namespace zarnith {
namespace {

using testing::pumpUntil;

// Each test gets cleared preferences, an AppState on quickRuntime, and a view bound to it. The
// sync folder points into a temporary directory and the URL points to the loopback server. Members
// are destroyed in reverse order, so the view goes before the state it refers to.
class SettingsViewTest : public ::testing::Test {
protected:
    SettingsViewTest() {
        // Preferences are cleared before the state is built, so the state does not load values
        // left by another test.
        testing::clearPreferences();
        state = std::make_unique<AppState>(testing::quickRuntime());
        view = std::make_unique<SettingsView>(*state);
        // Starting waits for the stored token; without a secret store that read ends at once.
        EXPECT_TRUE(pumpUntil([&] { return state->isTokenLoaded(); }));
        // Folder and URL are set only after the token has loaded, so later loading cannot
        // overwrite them.
        state->setSyncDir(QString::fromStdString((folder / "sync").string()));
        state->setSyncUrl(QString::fromStdString(server.wsUrl()));
    }

    template <class Widget>
    Widget* child(const char* name) const {
        // Widgets are found by object name. A missing one fails the expectation with its name and
        // still returns null.
        auto* widget = view->findChild<Widget*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    // canStart true means Start is enabled and Stop disabled; the two buttons are always checked
    // as opposites.
    void expectStatus(const char* text, const QColor& color, bool canStart) const {
        const auto* badge = child<StatusBadge>("statusBadge");
        EXPECT_EQ(badge->text(), QString::fromLatin1(text));
        // What is happening, in dimmed words beside the word the state calls for.
        EXPECT_EQ(badge->detail(), state->activityText());
        // The detail label is shown only while there is activity text. isVisibleTo(badge) works
        // even though the view is never shown on screen.
        EXPECT_EQ(child<QLabel>("statusDetail")->isVisibleTo(badge), !state->activityText().isEmpty());
        EXPECT_EQ(badge->color(), color);
        EXPECT_EQ(child<QPushButton>("startSyncButton")->isEnabled(), canStart);
        EXPECT_EQ(child<QPushButton>("stopSyncButton")->isEnabled(), !canStart);
    }

    QString logViewText() const { return child<QPlainTextEdit>("logView")->toPlainText(); }

    testing::TempDir folder;
    testing::LoopbackServer server;
    std::unique_ptr<AppState> state;
    std::unique_ptr<SettingsView> view;
};

// The badge's colours for stopped, reconnecting and connected.
const QColor stoppedColor(0xff, 0x3b, 0x30);
const QColor reconnectingColor(0xff, 0x95, 0x00);
const QColor connectedColor(0x34, 0xc7, 0x59);

// The badge follows the connection through each state. Stopped is red. A refused WebSocket gives
// Reconnecting in orange while the state is running, and still orange once the error text appears.
// A reachable server gives Connected in green, later with "Up to date". Stopping returns to
// Stopped, and the server sees the client disconnect.
TEST_F(SettingsViewTest, BadgeAndButtonsFollowTheConnection) {
    expectStatus("Stopped", stoppedColor, true);

    // With WebSockets refused, the started state keeps running but never connects.
    server.refuseWebSockets(true);
    child<QPushButton>("startSyncButton")->click();
    ASSERT_TRUE(state->isRunning());
    expectStatus("Reconnecting", reconnectingColor, false);

    // The activity text changes to the error, but the badge word and colour stay on Reconnecting.
    ASSERT_TRUE(pumpUntil([&] { return state->activityText().startsWith("Cannot reach the server: "); }));
    expectStatus("Reconnecting", reconnectingColor, false);

    server.refuseWebSockets(false);
    // After the refusal is lifted, a later retry by the client reaches the server.
    ASSERT_TRUE(pumpUntil([&] { return state->isConnected(); }));
    expectStatus("Connected", connectedColor, false);
    // "Up to date" is waited for on its own because it arrives only some time after connecting.
    ASSERT_TRUE(pumpUntil([&] { return child<StatusBadge>("statusBadge")->detail() == "Up to date"; }))
        << child<StatusBadge>("statusBadge")->detail().toStdString();

    child<QPushButton>("stopSyncButton")->click();
    ASSERT_FALSE(state->isRunning());
    expectStatus("Stopped", stoppedColor, true);
    // Stopping also closes the client's connection, which the server must see.
    EXPECT_TRUE(server.waitForDisconnect());
}

const QColor attentionColor(0xff, 0xcc, 0x00);

// Each refused connection is greeted first; the badge must not turn green in between.
TEST_F(SettingsViewTest, ARefusedTokenShowsAWarningThroughEveryGreeting) {
    // The server greets each connection and then refuses its token, so the client cycles through
    // greet, refuse and retry.
    server.refuseTokens(true);
    QStringList seen;
    auto* badge = child<StatusBadge>("statusBadge");
    // Every change to connection or activity is recorded as "text · detail", giving the sequence
    // of everything the badge showed.
    const auto sample = [&] { seen << badge->text() + QStringLiteral(" \u00b7 ") + badge->detail(); };
    QObject::connect(state.get(), &AppState::isConnectedChanged, view.get(), sample);
    QObject::connect(state.get(), &AppState::activityTextChanged, view.get(), sample);
    state->startSync();
    // Three connection errors mean at least three refused cycles, so the samples cover several
    // greetings.
    ASSERT_TRUE(pumpUntil([&] { return state->logText().count("Connection error: ") >= 3; }));
    expectStatus("Needs attention", attentionColor, false);
    EXPECT_EQ(badge->detail(), "The server refused the token");
    // Only the first greeting, before any refusal, may show as connected while it is checked.
    bool wasRefused = false;
    // No sample may say "Up to date". Once any sample has shown a refusal, no later one may start
    // with "Connected".
    for (const QString& shown : seen) {
        EXPECT_FALSE(shown.contains("Up to date")) << seen.join('\n').toStdString();
        wasRefused = wasRefused || shown.contains("refused");
        EXPECT_FALSE(wasRefused && shown.startsWith("Connected")) << seen.join('\n').toStdString();
    }
}

// A server whose certificate no authority here vouches for: the window names it and its
// fingerprint, and trusting it connects to exactly that server.
TEST(SettingsViewCertificate, AnUntrustedCertificateIsOfferedAndTrustingItConnects) {
    // This test does not use the fixture because it needs a TLS server. It repeats the fixture's
    // setup by hand.
    testing::clearPreferences();
    testing::TempDir folder;
    testing::LoopbackServer server({.tls = true});
    AppState state(testing::quickRuntime());
    SettingsView view(state);
    ASSERT_TRUE(pumpUntil([&] { return state.isTokenLoaded(); }));
    state.setSyncDir(QString::fromStdString((folder / "sync").string()));
    state.setSyncUrl(QString::fromStdString(server.wsUrl()));
    auto* offer = view.findChild<QWidget*>(QStringLiteral("certificateOffer"));
    auto* offerText = view.findChild<QLabel*>(QStringLiteral("certificateOfferText"));
    auto* trust = view.findChild<QPushButton*>(QStringLiteral("trustCertificateButton"));
    ASSERT_TRUE(offer && offerText && trust);
    // The offer stays hidden until a connection has met the certificate.
    EXPECT_FALSE(offer->isVisibleTo(&view));

    state.startSync();
    ASSERT_TRUE(pumpUntil([&] { return offer->isVisibleTo(&view); }));
    // The expected fingerprint is built from the untrusted certificate's SHA-256 with the same
    // formatting the offer uses.
    const QString fingerprint = CertificatePin::displayed(QString::fromStdString(state.untrustedCertificate()->sha256));
    EXPECT_TRUE(offerText->text().contains("SHA-256: " + fingerprint)) << offerText->text().toStdString();
    EXPECT_TRUE(offerText->text().contains("IP:127.0.0.1")) << offerText->text().toStdString();
    EXPECT_EQ(state.activityText(), "The server's certificate is not trusted");
    EXPECT_TRUE(state.needsAttention());
    // The untrusted certificate is logged once, not once per retry.
    EXPECT_EQ(state.logText().count("The server's certificate is not trusted: "), 1);
    // No WebSocket connection reached the server while the certificate was untrusted.
    EXPECT_EQ(server.connectionCount(), 0u);

    trust->click();
    ASSERT_TRUE(pumpUntil([&] { return state.isConnected(); }));
    EXPECT_FALSE(offer->isVisibleTo(&view));
    // 64 characters is the hex form of a 32-byte SHA-256.
    EXPECT_EQ(state.pinnedCertificateSha256().size(), 64);
    EXPECT_TRUE(view.findChild<QLabel*>(QStringLiteral("pinnedCertificateLabel"))->isVisibleTo(&view));
    // The pin is kept beside the six settings, for this server alone.
    const ServerTrust stored = SettingsStore::loadTrust();
    EXPECT_EQ(stored.pinnedCertificateSha256, state.pinnedCertificateSha256());
    EXPECT_EQ(stored.pinnedCertificateServer, QStringLiteral("localhost:%1").arg(server.port()));
    state.setSyncUrl(QStringLiteral("wss://127.0.0.1:%1/ws").arg(server.port()));
    EXPECT_TRUE(state.pinnedCertificateSha256().isEmpty()) << "another address is another server";
    // Sync is stopped before the locals, including the server, are destroyed.
    state.stopSync();
}

TEST(SettingsViewKeychain, AStartThatWaitsForTheKeychainShowsAndStopCancelsIt) {
    testing::MemoryServices doubles;
    // A sync URL is stored so that Start gets as far as reading the token, and holdReads keeps
    // that read waiting.
    doubles.settings->stored.syncUrl = QStringLiteral("ws://a/ws");
    doubles.tokens->holdReads = true;
    AppState state(doubles.services());
    SettingsView view(state);
    auto* badge = view.findChild<StatusBadge*>(QStringLiteral("statusBadge"));
    auto* start = view.findChild<QPushButton*>(QStringLiteral("startSyncButton"));
    auto* stop = view.findChild<QPushButton*>(QStringLiteral("stopSyncButton"));
    start->click();
    // While the keychain read is pending, Stop is enabled and Start is not, as when running.
    ASSERT_TRUE(state.isWaitingForKeychain());
    EXPECT_EQ(badge->text(), QStringLiteral("Waiting for keychain"));
    EXPECT_EQ(badge->color(), reconnectingColor);
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(stop->isEnabled());

    stop->click();
    EXPECT_EQ(badge->text(), QStringLiteral("Stopped"));
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(stop->isEnabled());
    // The held read is answered only after Stop. Its late answer must not start a run, and no run
    // is recorded.
    ASSERT_TRUE(doubles.tokens->answerRead());
    EXPECT_FALSE(state.isRunning());
    EXPECT_TRUE(doubles.runs->all().empty());
}

// The minimum is at least 900 by 560, and the width is exactly 900 when nothing needs more.
TEST_F(SettingsViewTest, AsksForItsMinimumSizeOrWhatItsContentNeeds) {
    const QSize minimum = view->minimumSizeHint();
    EXPECT_GE(minimum.width(), 900);
    EXPECT_GE(minimum.height(), 560);
    EXPECT_EQ(minimum.width(), 900) << "the content fits in the least width";
}

TEST_F(SettingsViewTest, ShowsTheTextsOfEachControl) {
    EXPECT_EQ(child<QLabel>("titleLabel")->text(), QStringLiteral("zarnith ") + AppState::appVersionText());
    EXPECT_EQ(child<QPushButton>("chooseFolderButton")->text(), QStringLiteral("Choose\u2026"));
    EXPECT_EQ(child<QLabel>("hotKeyHint")->text(), QStringLiteral("Global hotkey: Control + Alt + T"));

    const std::pair<const char*, const char*> fields[] = {
        {"syncDirField", "~/zarnith"},
        {"syncUrlField", "wss://sync.example.com/ws"},
        {"syncNameField", "macbook"},
        {"tokenField", "sync token"},
    };
    for (const auto& [name, placeholder] : fields)
        EXPECT_EQ(child<QLineEdit>(name)->placeholderText(), QString::fromLatin1(placeholder)) << name;
    EXPECT_EQ(child<QLineEdit>("tokenField")->echoMode(), QLineEdit::Password);
    EXPECT_GE(child<QLineEdit>("syncDirField")->minimumWidth(), 420);

    QStringList labels;
    // Captions are gathered from every label in the view, so each one only has to exist somewhere.
    for (const QLabel* label : view->findChildren<QLabel*>())
        labels << label->text();
    for (const char* text : {"Local folder", "Server URL", "Device name", "Token", "Log"})
        EXPECT_TRUE(labels.contains(QString::fromLatin1(text))) << text;

    const std::pair<const char*, const char*> buttons[] = {
        {"saveButton", "Save"},
        {"startSyncButton", "Start Sync"},
        {"stopSyncButton", "Stop Sync"},
        {"openFolderButton", "Open Folder"},
        {"startSyncOnLaunchSwitch", "Start sync when opened"},
        {"launchAtLoginSwitch", "Launch zarnith at login"},
        {"alwaysOnTopSwitch", "Always on top"},
    };
    for (const auto& [name, text] : buttons)
        EXPECT_EQ(child<QAbstractButton>(name)->text(), QString::fromLatin1(text)) << name;
}

// Each field is cleared first so the typed "ab" is its whole text. Typing writes into the state,
// and a write to the state is shown back in the field.
TEST_F(SettingsViewTest, FieldsWriteEveryEditIntoTheStateAndFollowIt) {
    struct Field {
        const char* name;
        QString (AppState::*read)() const;
        void (AppState::*write)(const QString&);
    };
    const Field fields[] = {
        {"syncDirField", &AppState::syncDir, &AppState::setSyncDir},
        {"syncUrlField", &AppState::syncUrl, &AppState::setSyncUrl},
        {"syncNameField", &AppState::syncName, &AppState::setSyncName},
        {"tokenField", &AppState::token, &AppState::setToken},
    };
    for (const Field& field : fields) {
        SCOPED_TRACE(field.name);
        auto* edit = child<QLineEdit>(field.name);
        edit->clear();
        QTest::keyClicks(edit, QStringLiteral("ab"));
        EXPECT_EQ((state.get()->*field.read)(), QStringLiteral("ab"));
        (state.get()->*field.write)(QStringLiteral("from the state"));
        EXPECT_EQ(edit->text(), QStringLiteral("from the state"));
    }
}

// A click flips the stored value. Writing the old value back through the state must also put the
// checkbox back.
TEST_F(SettingsViewTest, SwitchesWriteIntoTheState) {
    struct Switch {
        const char* name;
        bool (AppState::*read)() const;
        void (AppState::*write)(bool);
    };
    const Switch switches[] = {
        {"startSyncOnLaunchSwitch", &AppState::startSyncOnLaunch, &AppState::setStartSyncOnLaunch},
        {"launchAtLoginSwitch", &AppState::launchAtLogin, &AppState::setLaunchAtLogin},
        {"alwaysOnTopSwitch", &AppState::alwaysOnTop, &AppState::setAlwaysOnTop},
    };
    for (const Switch& s : switches) {
        SCOPED_TRACE(s.name);
        auto* box = child<QCheckBox>(s.name);
        const bool before = (state.get()->*s.read)();
        box->click();
        EXPECT_EQ((state.get()->*s.read)(), !before);
        (state.get()->*s.write)(before);
        EXPECT_EQ(box->isChecked(), before);
    }
}

// alwaysOnTopSwitched carries the new value and is emitted only for a click. A change made through
// the state updates the checkbox silently.
TEST_F(SettingsViewTest, AlwaysOnTopActsAtOnceOnlyWhenTheUserFlipsIt) {
    QSignalSpy switched(view.get(), &SettingsView::alwaysOnTopSwitched);
    // The value starts from false, so the click turns it on and the signal carries true.
    state->setAlwaysOnTop(false);
    child<QCheckBox>("alwaysOnTopSwitch")->click();
    ASSERT_EQ(switched.count(), 1);
    EXPECT_EQ(switched.takeFirst().at(0).toBool(), true);
    EXPECT_TRUE(state->alwaysOnTop());

    state->setAlwaysOnTop(false);  // applied by whoever changed it; the view does not repeat it
    EXPECT_EQ(switched.count(), 0);
    EXPECT_FALSE(child<QCheckBox>("alwaysOnTopSwitch")->isChecked());
}

TEST_F(SettingsViewTest, LogViewShowsTheLogAsItGrows) {
    EXPECT_EQ(logViewText(), state->logText());
    state->log(QStringLiteral("one"));
    state->log(QStringLiteral("two"));
    EXPECT_EQ(logViewText(), state->logText());
    // Each logged line ends with a closing bracket before the message, then a newline.
    EXPECT_TRUE(logViewText().endsWith(QStringLiteral("] two\n")));
}

TEST_F(SettingsViewTest, AppendingALineOnlyInsertsAtTheEnd) {
    for (int i = 0; i < 50; ++i)
        state->log(QStringLiteral("line %1").arg(i));
    QTextDocument* document = child<QPlainTextEdit>("logView")->document();
    // characterCount includes the final paragraph separator, so subtracting one gives the position
    // after the last character.
    const int endBefore = document->characterCount() - 1;
    QSignalSpy changes(document, &QTextDocument::contentsChange);
    state->log(QStringLiteral("newest"));
    ASSERT_GE(changes.count(), 1);
    for (const QList<QVariant>& change : changes) {
        EXPECT_GE(change.at(0).toInt(), endBefore - 1);  // position: at the end, not from the top
        EXPECT_EQ(change.at(1).toInt(), 0);              // nothing removed
    }
}

// arg(i, 3, 10, '0') turns 7 into "007", so each message is "007 " plus 997 x, 1001 characters.
// 120 of them fill the log to logLimit exactly, and the view must drop the same older text.
TEST_F(SettingsViewTest, LogViewDropsWhatTheLogDropsAtItsBound) {
    const QString message(997, QLatin1Char('x'));
    for (int i = 0; i < 120; ++i)
        state->log(QStringLiteral("%1 ").arg(i, 3, 10, QLatin1Char('0')) + message);
    ASSERT_EQ(state->logText().size(), AppState::logLimit);
    EXPECT_EQ(logViewText(), state->logText());
}

}  // namespace
}  // namespace zarnith
