// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QWidget>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace zarnith {

class AppState;
class StatusBadge;

// The window's content: the version and status, the connection settings and switches, the four
// commands and the activity log. It keeps nothing of its own: every control writes into the state
// at each edit and follows the state's change signals.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    // The least the view asks for, margins included; more where the fonts need it.
    static constexpr QSize minimumViewSize{900, 560};

    explicit SettingsView(AppState& state, QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;

signals:
    // The "Always on top" switch was flipped by the user; the window should follow at once,
    // without waiting for a save.
    void alwaysOnTopSwitched(bool alwaysOnTop);

private:
    QLayout* makeHeader();
    QLayout* makeSettingsGrid();
    QLayout* makeCommandRow();
    QWidget* makeCertificateOffer();
    void showCertificate();
    QWidget* makeLogView();
    QWidget* makeHeldDeletionsBanner();
    void showHeldDeletions();
    void bindSwitches();
    void showStatus();
    void appendToLog(const QString& line);
    void trimLog(int count);

    AppState& state_;
    StatusBadge* badge_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QCheckBox* startOnLaunchSwitch_ = nullptr;
    QCheckBox* launchAtLoginSwitch_ = nullptr;
    QCheckBox* alwaysOnTopSwitch_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
    QLabel* pinnedCertificate_ = nullptr;
    QFrame* certificateOffer_ = nullptr;
    QLabel* certificateOfferText_ = nullptr;
    QPushButton* trustCertificateButton_ = nullptr;
    QWidget* heldBanner_ = nullptr;
    QLabel* heldText_ = nullptr;
};

}  // namespace zarnith
