// SPDX-License-Identifier: Apache-2.0
#include "shell/SettingsView.h"

#include <QCheckBox>
#include <QFrame>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>

#include "app/AppState.h"
#include "app/ServerTrust.h"
#include "app/SettingsStore.h"
#include "shell/Fonts.h"
#include "shell/StatusBadge.h"

namespace zarnith {
namespace {

// One width for all five row labels, so their fields start in one column.
constexpr int labelColumnWidth = 100;
constexpr int folderFieldMinimumWidth = 420;
// The log gives way first when the window is small or the fonts are large, down to this many lines.
constexpr int logMinimumLines = 6;
// Used both in the style sheet and in the log's minimum height, so the two agree.
constexpr int logBorderWidth = 1;

// A text field that writes every user edit into the state and follows the state's changes.
QLineEdit* boundField(AppState& state, const char* name, const QString& placeholder, QString (AppState::*read)() const,
                      void (AppState::*write)(const QString&), void (AppState::*changed)(const QString&)) {
    // Starts from the state's current value; later values arrive through changed.
    auto* field = new QLineEdit((state.*read)());
    field->setObjectName(QString::fromLatin1(name));
    field->setPlaceholderText(placeholder);
    // textEdited fires only for user edits, not for setText, so the state's echo back through
    // changed is not written again.
    QObject::connect(field, &QLineEdit::textEdited, &state, write);
    QObject::connect(&state, changed, field, [field](const QString& value) {
        // Skipping an equal value avoids setText resetting the cursor and undo history in the
        // field being typed into.
        if (field->text() != value)
            field->setText(value);
    });
    return field;
}

// Follows the state only; the writes back are wired in bindSwitches, because "Always on top"
// writes differently from the other two switches.
QCheckBox* boundSwitch(AppState& state, const char* name, const QString& title, bool (AppState::*read)() const,
                       void (AppState::*changed)(bool)) {
    auto* box = new QCheckBox(title);
    box->setObjectName(QString::fromLatin1(name));
    box->setChecked((state.*read)());
    // setChecked emits toggled when the value changes but never clicked, which bindSwitches
    // depends on.
    QObject::connect(&state, changed, box, &QCheckBox::setChecked);
    return box;
}

QLabel* rowLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setFixedWidth(labelColumnWidth);
    label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    return label;
}

QPushButton* commandButton(const char* name, const QString& title) {
    auto* button = new QPushButton(title);
    button->setObjectName(QString::fromLatin1(name));
    // Keeps the button from acting as an automatic default that Enter would press.
    button->setAutoDefault(false);
    return button;
}

}  // namespace

SettingsView::SettingsView(AppState& state, QWidget* parent) : QWidget(parent), state_(state) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    column->addLayout(makeHeader());
    column->addWidget(makeHeldDeletionsBanner());
    column->addLayout(makeSettingsGrid());
    column->addWidget(makeCertificateOffer());

    // The switches are built after the grid and banner, and bindSwitches needs all three pointers,
    // so it must run after these three lines.
    startOnLaunchSwitch_ = boundSwitch(state_, "startSyncOnLaunchSwitch", QStringLiteral("Start sync when opened"),
                                       &AppState::startSyncOnLaunch, &AppState::startSyncOnLaunchChanged);
    launchAtLoginSwitch_ = boundSwitch(state_, "launchAtLoginSwitch", QStringLiteral("Launch zarnith at login"),
                                       &AppState::launchAtLogin, &AppState::launchAtLoginChanged);
    alwaysOnTopSwitch_ = boundSwitch(state_, "alwaysOnTopSwitch", QStringLiteral("Always on top"),
                                     &AppState::alwaysOnTop, &AppState::alwaysOnTopChanged);
    bindSwitches();
    column->addWidget(startOnLaunchSwitch_);
    column->addWidget(launchAtLoginSwitch_);
    column->addWidget(alwaysOnTopSwitch_);

    auto* hint = new QLabel(QStringLiteral("Global hotkey: Control + Alt + T"));
    hint->setObjectName(QStringLiteral("hotKeyHint"));
    hint->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(hint);

    column->addLayout(makeCommandRow());

    auto* logTitle = new QLabel(QStringLiteral("Log"));
    logTitle->setFont(Fonts::headline(logTitle->font()));
    column->addWidget(logTitle);
    // Stretch 1 gives the log all spare height, so it grows and shrinks before anything else.
    column->addWidget(makeLogView(), 1);

    // Every status-related change ends in showStatus, which recomputes the badge and both buttons
    // from the whole state.
    connect(&state_, &AppState::isRunningChanged, this, &SettingsView::showStatus);
    connect(&state_, &AppState::isConnectedChanged, this, &SettingsView::showStatus);
    connect(&state_, &AppState::isWaitingForKeychainChanged, this, &SettingsView::showStatus);
    connect(&state_, &AppState::activityTextChanged, this, &SettingsView::showStatus);
    connect(&state_, &AppState::warningTextChanged, this, &SettingsView::showStatus);
    connect(&state_, &AppState::needsAttentionChanged, this, &SettingsView::showStatus);
    connect(&state_, &AppState::untrustedCertificateChanged, this, &SettingsView::showCertificate);
    connect(&state_, &AppState::pinnedCertificateSha256Changed, this, &SettingsView::showCertificate);
    connect(&state_, &AppState::heldDeletionsChanged, this, &SettingsView::showHeldDeletions);
    // The signals report only later changes, so each show method runs once here. They need badge_,
    // the buttons, the offer and the banner, which all exist by now.
    showStatus();
    showCertificate();
    showHeldDeletions();
}

// Shown only while the engine holds deletions back: the count and the two answers.
QWidget* SettingsView::makeHeldDeletionsBanner() {
    heldBanner_ = new QWidget;
    heldBanner_->setObjectName(QStringLiteral("heldDeletionsBanner"));
    auto* row = new QHBoxLayout(heldBanner_);
    row->setContentsMargins(0, 0, 0, 0);
    heldText_ = new QLabel;
    heldText_->setObjectName(QStringLiteral("heldDeletionsText"));
    heldText_->setWordWrap(true);
    QPushButton* deleteEverywhere = commandButton("deleteHeldButton", QStringLiteral("Delete Everywhere"));
    QPushButton* bringBack = commandButton("bringBackHeldButton", QStringLiteral("Bring Back"));
    connect(deleteEverywhere, &QPushButton::clicked, &state_, &AppState::deleteHeldEverywhere);
    connect(bringBack, &QPushButton::clicked, &state_, &AppState::bringHeldBack);
    // The text takes the spare width and wraps; the two buttons keep their natural size.
    row->addWidget(heldText_, 1);
    row->addWidget(deleteEverywhere, 0, Qt::AlignVCenter);
    row->addWidget(bringBack, 0, Qt::AlignVCenter);
    return heldBanner_;
}

void SettingsView::showHeldDeletions() {
    // For example, 1 gives "1 file is gone…", 3 gives "3 files are gone…", and 0 hides the banner.
    const int count = state_.heldDeletions();
    heldText_->setText(QString::number(count) +
                       (count == 1 ? QStringLiteral(" file is") : QStringLiteral(" files are")) +
                       QStringLiteral(" gone from the folder at once. Nothing is deleted until you choose: delete "
                                      "them on the server and every device, or bring them back from the server."));
    heldBanner_->setVisible(count > 0);
}

QLayout* SettingsView::makeHeader() {
    auto* title = new QLabel(QStringLiteral("zarnith ") + AppState::appVersionText());
    title->setObjectName(QStringLiteral("titleLabel"));
    title->setFont(Fonts::largeTitle(title->font()));
    title->setWordWrap(false);
    // Ignored width lets a long version string be clipped instead of raising the window's minimum
    // width.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    badge_ = new StatusBadge;
    badge_->setObjectName(QStringLiteral("statusBadge"));

    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(title, 1, Qt::AlignVCenter);
    // The expanding spacer pushes the badge to the right edge.
    row->addSpacerItem(new QSpacerItem(12, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row->addWidget(badge_, 0, Qt::AlignVCenter);
    return row;
}

QLayout* SettingsView::makeSettingsGrid() {
    QLineEdit* folder = boundField(state_, "syncDirField", QStringLiteral("~/zarnith"), &AppState::syncDir,
                                   &AppState::setSyncDir, &AppState::syncDirChanged);
    folder->setMinimumWidth(folderFieldMinimumWidth);
    auto* choose = new QPushButton(QStringLiteral("Choose\u2026"));
    choose->setObjectName(QStringLiteral("chooseFolderButton"));
    choose->setAutoDefault(false);
    // A fixed size keeps the button from stretching; the folder field takes the spare width.
    choose->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(choose, &QPushButton::clicked, &state_, &AppState::chooseFolder);
    auto* folderCell = new QHBoxLayout;
    folderCell->setSpacing(8);
    folderCell->addWidget(folder, 1);
    folderCell->addWidget(choose, 0, Qt::AlignVCenter);

    QLineEdit* url = boundField(state_, "syncUrlField", QString::fromLatin1(SettingsStore::defaultSyncUrl),
                                &AppState::syncUrl, &AppState::setSyncUrl, &AppState::syncUrlChanged);
    QLineEdit* name = boundField(state_, "syncNameField", QStringLiteral("macbook"), &AppState::syncName,
                                 &AppState::setSyncName, &AppState::syncNameChanged);
    QLineEdit* token = boundField(state_, "tokenField", QStringLiteral("sync token"), &AppState::token,
                                  &AppState::setToken, &AppState::tokenChanged);
    // Hides the token on screen only; the state still receives the full text at each edit.
    token->setEchoMode(QLineEdit::Password);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    grid->addWidget(rowLabel(QStringLiteral("Local folder")), 0, 0);
    grid->addLayout(folderCell, 0, 1);
    grid->addWidget(rowLabel(QStringLiteral("Server URL")), 1, 0);
    grid->addWidget(url, 1, 1);
    grid->addWidget(rowLabel(QStringLiteral("Device name")), 2, 0);
    grid->addWidget(name, 2, 1);
    grid->addWidget(rowLabel(QStringLiteral("Token")), 3, 0);
    grid->addWidget(token, 3, 1);

    // A server whose certificate no system authority vouches for: an authority's file here, or the
    // server's own certificate pinned through the offer below.
    QLineEdit* caFile = boundField(
        state_, "caCertificateFileField", QStringLiteral("certificate authority file (PEM), for a private server"),
        &AppState::caCertificateFile, &AppState::setCaCertificateFile, &AppState::caCertificateFileChanged);
    pinnedCertificate_ = new QLabel;
    pinnedCertificate_->setObjectName(QStringLiteral("pinnedCertificateLabel"));
    pinnedCertificate_->setForegroundRole(QPalette::PlaceholderText);
    pinnedCertificate_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* trustCell = new QHBoxLayout;
    trustCell->setSpacing(8);
    trustCell->addWidget(caFile, 1);
    trustCell->addWidget(pinnedCertificate_, 0, Qt::AlignVCenter);
    grid->addWidget(rowLabel(QStringLiteral("Certificate")), 4, 0);
    grid->addLayout(trustCell, 4, 1);
    // Only the field column stretches; the label column stays at labelColumnWidth.
    grid->setColumnStretch(1, 1);
    return grid;
}

void SettingsView::bindSwitches() {
    // toggled also fires when the state sets the box, so a state change is written back once with
    // the value it already has.
    connect(startOnLaunchSwitch_, &QCheckBox::toggled, &state_, &AppState::setStartSyncOnLaunch);
    connect(launchAtLoginSwitch_, &QCheckBox::toggled, &state_, &AppState::setLaunchAtLogin);
    // Only a flip by the user moves the window; a change that arrives from the state has already
    // been applied by whoever made it.
    connect(alwaysOnTopSwitch_, &QCheckBox::clicked, this, [this](bool on) {
        state_.setAlwaysOnTop(on);
        emit alwaysOnTopSwitched(on);
    });
}

QWidget* SettingsView::makeCertificateOffer() {
    certificateOffer_ = new QFrame;
    certificateOffer_->setObjectName(QStringLiteral("certificateOffer"));
    certificateOffer_->setFrameShape(QFrame::StyledPanel);
    certificateOfferText_ = new QLabel;
    certificateOfferText_->setObjectName(QStringLiteral("certificateOfferText"));
    certificateOfferText_->setWordWrap(true);
    certificateOfferText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    trustCertificateButton_ = commandButton("trustCertificateButton", QStringLiteral("Trust This Certificate"));
    connect(trustCertificateButton_, &QPushButton::clicked, &state_, &AppState::trustUntrustedCertificate);
    auto* row = new QHBoxLayout(certificateOffer_);
    row->setSpacing(8);
    row->addWidget(certificateOfferText_, 1);
    row->addWidget(trustCertificateButton_, 0, Qt::AlignVCenter);
    // Hidden until showCertificate finds an untrusted certificate in the state.
    certificateOffer_->hide();
    return certificateOffer_;
}

void SettingsView::showCertificate() {
    const QString pin = state_.pinnedCertificateSha256();
    pinnedCertificate_->setText(pin.isEmpty() ? QString()
                                              : QStringLiteral("Trusted: SHA-256 ") +
                                                    CertificatePin::displayed(pin).left(23) + QStringLiteral("\u2026"));
    pinnedCertificate_->setToolTip(pin.isEmpty() ? QString() : CertificatePin::displayed(pin));
    pinnedCertificate_->setVisible(!pin.isEmpty());

    const std::optional<UntrustedCertificate>& offered = state_.untrustedCertificate();
    certificateOffer_->setVisible(offered.has_value());
    if (!offered)
        return;
    QString text;
    // A pin mismatch takes precedence, then namesServer chooses between the other two messages.
    if (offered->isPinMismatch)
        text = QStringLiteral(
            "The server's certificate has changed since you trusted it. Trust the new one only if "
            "you changed it yourself.\n");
    else if (offered->namesServer)
        text = QStringLiteral("The server's certificate is not signed by an authority this computer trusts.\n");
    else
        text = QStringLiteral("The server's certificate does not name the address zarnith connects to.\n");
    text += QStringLiteral("It names: ") + QString::fromStdString(offered->subject) + QStringLiteral("\nIssued by: ") +
            QString::fromStdString(offered->issuer) + QStringLiteral("\nSHA-256: ") +
            CertificatePin::displayed(QString::fromStdString(offered->sha256));
    // The closing sentence depends only on namesServer, even in the mismatch case.
    if (offered->namesServer)
        text += QStringLiteral("\nTrust it only if this fingerprint is the one the server printed when it started.");
    else
        text += QStringLiteral("\nIt does not name the server's address, so it cannot be trusted for it.");
    certificateOfferText_->setText(text);
    // A certificate that does not name the server's address can be read here but not trusted.
    trustCertificateButton_->setEnabled(offered->namesServer);
}

QLayout* SettingsView::makeCommandRow() {
    QPushButton* save = commandButton("saveButton", QStringLiteral("Save"));
    startButton_ = commandButton("startSyncButton", QStringLiteral("Start Sync"));
    stopButton_ = commandButton("stopSyncButton", QStringLiteral("Stop Sync"));
    QPushButton* open = commandButton("openFolderButton", QStringLiteral("Open Folder"));
    connect(save, &QPushButton::clicked, &state_, &AppState::saveSettings);
    connect(startButton_, &QPushButton::clicked, &state_, &AppState::startSync);
    connect(stopButton_, &QPushButton::clicked, &state_, &AppState::stopSync);
    connect(open, &QPushButton::clicked, &state_, &AppState::openSyncFolder);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    // This list fixes the left-to-right order; the stretch after it keeps the buttons packed to
    // the left.
    for (QPushButton* button : {save, startButton_, stopButton_, open})
        row->addWidget(button, 0, Qt::AlignVCenter);
    row->addStretch(1);
    return row;
}

QWidget* SettingsView::makeLogView() {
    log_ = new QPlainTextEdit;
    log_->setObjectName(QStringLiteral("logView"));
    // The state offers no way to rewrite its log, so typing here could only make the view lie.
    log_->setReadOnly(true);
    log_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    log_->setFont(Fonts::monospacedBody(font()));
    // Example: a line spacing of 16 px and a document margin of 4 give 16 × 6 + 2 × (4 + 1) = 106
    // px.
    log_->setMinimumHeight(QFontMetrics(log_->font()).lineSpacing() * logMinimumLines +
                           2 * (static_cast<int>(log_->document()->documentMargin()) + logBorderWidth));
    log_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The border is the text colour at 25% opacity, taken once from the palette at construction.
    QColor border = palette().color(QPalette::WindowText);
    border.setAlphaF(0.25f);
    // The native frame is replaced by a style-sheet border of known width, which the height above
    // counts.
    log_->setFrameShape(QFrame::NoFrame);
    log_->setStyleSheet(QStringLiteral("QPlainTextEdit#logView { border: %1px solid %2; }")
                            .arg(logBorderWidth)
                            .arg(border.name(QColor::HexArgb)));
    // Loads the whole log once; from here on only appends and trims arrive.
    log_->setPlainText(state_.logText());

    // Appends and trims are applied to the document piece by piece: re-setting the whole text for
    // every line would lay out up to 100,000 characters each time.
    connect(&state_, &AppState::logAppended, this, &SettingsView::appendToLog);
    connect(&state_, &AppState::logTrimmed, this, &SettingsView::trimLog);
    return log_;
}

// Takes the larger of the layout's need and minimumViewSize in each dimension.
QSize SettingsView::minimumSizeHint() const { return QWidget::minimumSizeHint().expandedTo(minimumViewSize); }

void SettingsView::appendToLog(const QString& line) {
    QScrollBar* scroll = log_->verticalScrollBar();
    // Read before the insert, because the insert raises the maximum.
    const bool isFollowing = scroll->value() == scroll->maximum();
    QTextCursor cursor(log_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(line);
    // The view sticks to the bottom only if it was already there; a reader scrolled up keeps their
    // place.
    if (isFollowing)
        scroll->setValue(scroll->maximum());
}

// Removes the first count positions of the document, a line break counting as one, so count must
// be measured on the same text that was appended.
void SettingsView::trimLog(int count) {
    QTextCursor cursor(log_->document());
    cursor.setPosition(0);
    cursor.setPosition(count, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

void SettingsView::showStatus() {
    const bool waiting = state_.isWaitingForKeychain();
    badge_->setStatus(
        StatusBadge::statusOf(state_.isRunning(), state_.isConnected(), waiting, state_.needsAttention()));
    badge_->setDetail(state_.activityText(), state_.warningText());
    // A start that waits for the token is under way: it can be stopped, not started again.
    const bool isStarted = state_.isRunning() || waiting;
    // Start and Stop are always opposite, both taken from isStarted.
    startButton_->setEnabled(!isStarted);
    stopButton_->setEnabled(isStarted);
}

}  // namespace zarnith
