// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include "app/AppServices.h"
#include "app/ServerTrust.h"
#include "sync/SyncActivity.h"
#include "sync/SyncConfig.h"

namespace zarnith {

// The one observable state behind the user interface: the editable settings, the two status flags,
// the activity log and the running sync client. Lives on the main thread; every engine report is
// queued to the main thread before it touches anything here.
//
// The token is read from the secret store asynchronously: the constructor starts the read and
// `token` is set when it completes (`isTokenLoaded` turns true). Until then `saveSettings()` leaves
// the stored token alone and `startSync()` waits (`isWaitingForKeychain`) and runs as soon as the
// token arrives, so neither an early save nor an auto-start can use an empty token by accident. A
// secret store that waits for its unlock prompt can hold the start for long: it is shown, and
// `stopSync()` cancels it. If the store cannot
// be read at all (no secret service, a locked keyring), the token starts empty and is written only
// once the user has typed one.
class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString syncDir READ syncDir WRITE setSyncDir NOTIFY syncDirChanged)
    Q_PROPERTY(QString syncUrl READ syncUrl WRITE setSyncUrl NOTIFY syncUrlChanged)
    Q_PROPERTY(QString syncName READ syncName WRITE setSyncName NOTIFY syncNameChanged)
    Q_PROPERTY(QString token READ token WRITE setToken NOTIFY tokenChanged)
    Q_PROPERTY(bool startSyncOnLaunch READ startSyncOnLaunch WRITE setStartSyncOnLaunch NOTIFY startSyncOnLaunchChanged)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(bool alwaysOnTop READ alwaysOnTop WRITE setAlwaysOnTop NOTIFY alwaysOnTopChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(QString logText READ logText NOTIFY logTextChanged)
    Q_PROPERTY(bool isTokenLoaded READ isTokenLoaded NOTIFY isTokenLoadedChanged)
    Q_PROPERTY(bool isWaitingForKeychain READ isWaitingForKeychain NOTIFY isWaitingForKeychainChanged)
    Q_PROPERTY(QString activityText READ activityText NOTIFY activityTextChanged)
    Q_PROPERTY(QString warningText READ warningText NOTIFY warningTextChanged)
    Q_PROPERTY(bool needsAttention READ needsAttention NOTIFY needsAttentionChanged)
    Q_PROPERTY(bool isCheckingToken READ isCheckingToken NOTIFY isCheckingTokenChanged)
    Q_PROPERTY(
        QString caCertificateFile READ caCertificateFile WRITE setCaCertificateFile NOTIFY caCertificateFileChanged)
    Q_PROPERTY(QString pinnedCertificateSha256 READ pinnedCertificateSha256 NOTIFY pinnedCertificateSha256Changed)
    Q_PROPERTY(int heldDeletions READ heldDeletions NOTIFY heldDeletionsChanged)

public:
    // The log keeps at most this many user-perceived characters (grapheme clusters).
    static constexpr qsizetype logLimit = 100'000;
    static constexpr const char* chooseFolderTitle = "Choose zarnith sync folder";
    // How long a connection must stay up after its greeting to count as accepted; a refusal
    // comes within milliseconds.
    static constexpr std::chrono::milliseconds tokenCheckPeriod{2000};

    using StatusCallback = std::function<void(bool running, bool connected)>;
    using AlwaysOnTopCallback = std::function<void(bool alwaysOnTop)>;
    // A modal folder chooser (directories only, single selection, may create folders) opened with
    // `title` at `startFolder`; returns the chosen folder's path, or none when cancelled.
    using FolderChooser = std::function<std::optional<QString>(const QString& title, const QString& startFolder)>;
    // Shows a folder in the desktop's file manager; the result is not reported.
    using FolderOpener = std::function<void(const QString& path)>;

    // Loads the stored settings, starts reading the token and logs the first line. `runtime` is the
    // engine's timing and clock, handed to every client this state creates.
    explicit AppState(SyncRuntime runtime = {}, QObject* parent = nullptr);
    // The same on the given services in place of the real ones.
    explicit AppState(AppServices services, SyncRuntime runtime = {}, QObject* parent = nullptr);
    ~AppState() override;

    QString syncDir() const { return syncDir_; }
    QString syncUrl() const { return syncUrl_; }
    QString syncName() const { return syncName_; }
    QString token() const { return token_; }
    bool startSyncOnLaunch() const { return startSyncOnLaunch_; }
    bool launchAtLogin() const { return launchAtLogin_; }
    bool alwaysOnTop() const { return alwaysOnTop_; }
    bool isRunning() const { return isRunning_; }
    bool isConnected() const { return isConnected_; }
    const QString& logText() const { return logText_; }
    bool isTokenLoaded() const { return isTokenLoaded_; }
    // A start was asked for and waits for the token; it runs when the token arrives unless stopped.
    bool isWaitingForKeychain() const { return isWaitingForKeychain_; }
    // What the running client is doing, in a few words beside the two flags: indexing, uploading or
    // receiving with what is left, up to date with the time of the last change, why it is not
    // connected; after the watchdog stop, why it stopped. Empty when there is nothing to add.
    QString activityText() const { return activityText_; }
    // A lasting problem the user can fix (the kernel's watch limit), or empty.
    QString warningText() const { return warningText_; }
    // Running, and sync is not whole: the server refuses the token or its certificate, or files are
    // left out. The badge and the tray then show a warning, never "Up to date".
    bool needsAttention() const { return needsAttention_; }
    // Connected and greeted, not yet known to be accepted (see tokenCheckPeriod): not "Up to date".
    bool isCheckingToken() const { return isGreetingPending_; }
    // How the server is trusted beyond the system's authorities; taken by the next start.
    QString caCertificateFile() const { return trust_.caCertificateFile; }
    QString pinnedCertificateSha256() const { return trust_.pinFor(syncUrl_); }
    // The certificate the server presented and the engine refused, while that is why it cannot
    // connect; offered for trust in the window.
    const std::optional<UntrustedCertificate>& untrustedCertificate() const { return untrusted_; }
    // Deletions the engine holds back because too many files went at once; 0 when none.
    int heldDeletions() const { return heldDeletions_; }

    void setSyncDir(const QString& value);
    void setSyncUrl(const QString& value);
    void setSyncName(const QString& value);
    void setToken(const QString& value);
    void setStartSyncOnLaunch(bool value);
    void setLaunchAtLogin(bool value);
    void setAlwaysOnTop(bool value);
    void setCaCertificateFile(const QString& value);

    // The shell's latch so that the start on launch happens at most once per process.
    bool didAutoStart() const { return didAutoStart_; }
    void setDidAutoStart(bool value) { didAutoStart_ = value; }

    // Installed by the shell; always called on the main thread.
    void setOnStatusChanged(StatusCallback callback) { onStatusChanged_ = std::move(callback); }
    void setOnAlwaysOnTopChanged(AlwaysOnTopCallback callback) { onAlwaysOnTopChanged_ = std::move(callback); }
    // Desktop services the shell provides (this layer has no widgets). Without a chooser
    // chooseFolder() changes nothing; without an opener openSyncFolder() only creates the folder.
    void setFolderChooser(FolderChooser chooser) { folderChooser_ = std::move(chooser); }
    void setFolderOpener(FolderOpener opener) { folderOpener_ = std::move(opener); }

    // "v" + the application's version.
    static QString appVersionText();
    // Where the engine keeps content hashes between runs: $XDG_CACHE_HOME/zarnith/content-hashes.sqlite3.
    static std::filesystem::path defaultHashCacheFile();
    // Where the engine keeps what it knows between runs: $XDG_STATE_HOME/zarnith (by default
    // ~/.local/state/zarnith). State, not cache: deleting it turns deletions made while the
    // program was not running into nothing.
    static std::filesystem::path defaultStateFolder();

public slots:
    // Appends "[HH:mm:ss] " + message + "\n" and drops the oldest characters beyond logLimit.
    void log(const QString& message);
    void startSync();
    void stopSync();
    // stopSync() for a process about to exit: waits, a bounded while, until the server has had the
    // close, so that it sees the device leave rather than a connection cut.
    void stopSyncBeforeExit();
    void saveSettings();
    void chooseFolder();
    void openSyncFolder();
    // Pins the refused certificate for the current server and starts again; the user has compared
    // its fingerprint with the one the server printed. Nothing happens without one, or when it does
    // not name the server (a pin never lifts the host-name check).
    void trustUntrustedCertificate();
    // The two answers to held deletions: delete those files on the server and every device, or
    // bring them back into the folder from the server.
    void deleteHeldEverywhere();
    void bringHeldBack();

signals:
    void syncDirChanged(const QString& syncDir);
    void syncUrlChanged(const QString& syncUrl);
    void syncNameChanged(const QString& syncName);
    void tokenChanged(const QString& token);
    void startSyncOnLaunchChanged(bool startSyncOnLaunch);
    void launchAtLoginChanged(bool launchAtLogin);
    void alwaysOnTopChanged(bool alwaysOnTop);
    void isRunningChanged(bool isRunning);
    void isConnectedChanged(bool isConnected);
    void isTokenLoadedChanged(bool isTokenLoaded);
    void isWaitingForKeychainChanged(bool isWaitingForKeychain);
    void activityTextChanged(const QString& activityText);
    void warningTextChanged(const QString& warningText);
    void needsAttentionChanged(bool needsAttention);
    void isCheckingTokenChanged(bool isCheckingToken);
    void caCertificateFileChanged(const QString& caCertificateFile);
    void pinnedCertificateSha256Changed(const QString& pinnedCertificateSha256);
    void untrustedCertificateChanged();
    void heldDeletionsChanged(int heldDeletions);
    // Something the user must not miss, for the desktop's notification area: the watchdog stopped
    // sync, the server refused the token, the sync folder is missing, a conflict copy arrived. Each
    // cause is raised once until it clears, never for routine traffic.
    void notificationRequested(const QString& title, const QString& body);
    // Emitted for every change of logText, after the finer signals below. A view that mirrors the
    // log can instead follow logAppended and logTrimmed, which together describe each change:
    // first `line` was appended at the end, then `count` UTF-16 code units were removed from the front.
    void logTextChanged();
    void logAppended(const QString& line);
    void logTrimmed(int count);

private:
    void tokenRead(std::optional<QString> stored, bool mayOverwrite);
    void setRunning(bool running, bool connected);
    void setWaitingForKeychain(bool waiting);
    void reportStatus();
    void deliverStatus(std::uint64_t clientSerial, bool connected);
    void deliverStopped(std::uint64_t clientSerial);
    void deliverActivity(std::uint64_t clientSerial, const SyncActivity& activity);
    // Forgets what the previous client reported.
    void resetActivity();
    void showActivity();
    void tokenAccepted();
    void showCertificate(const UntrustedCertificate& certificate);
    void setUntrusted(std::optional<UntrustedCertificate> certificate);
    void emitPinChange(const QString& before);
    enum class Notice {
        watchdogStopped,
        tokenRefused,
        folderMissing,
        conflictCopy,
        untrustedCertificate,
        filesLeftOut,
        nameClash,
        deletionsHeld
    };
    void raiseNotice(Notice cause, const QString& title, const QString& body);
    void clearNotice(Notice cause);
    void setHeldDeletions(int count);
    void trimLog();

    const AppServices services_;
    const SyncRuntime runtime_;
    QString syncDir_;
    QString syncUrl_;
    QString syncName_;
    QString token_;
    bool startSyncOnLaunch_ = false;
    bool launchAtLogin_ = false;
    bool alwaysOnTop_ = false;
    bool isRunning_ = false;
    bool isConnected_ = false;
    bool didAutoStart_ = false;
    bool isTokenLoaded_ = false;
    bool isWaitingForKeychain_ = false;
    // False while the secret store could not be read and the user has not typed a token: saving
    // the empty placeholder then would erase a token the store may still hold.
    bool mayWriteToken_ = false;
    ServerTrust trust_;
    // The device name the running client greets with; a saved new name restarts it.
    QString runningName_;
    bool isStartingSync_ = false;

    // What the current client reported, shown through activityText and warningText.
    SyncProgress progress_;
    std::optional<Disconnected> disconnected_;
    bool isSyncFolderMissing_ = false;
    bool isWatchLimitReached_ = false;
    int heldDeletions_ = 0;
    FilesTooLarge filesTooLarge_;
    NameClashes nameClashes_;
    bool didWatchdogStop_ = false;
    // Set by a refusal, cleared by what only a server that took the token does (sends or takes a
    // file, keeps the connection until it ends otherwise) or by a new run.
    bool isTokenRefused_ = false;
    // Connected and greeted, but not yet known to be accepted: a server refuses a token by closing
    // just after the greeting, so "Up to date" waits until the connection has outlived that moment.
    bool isGreetingPending_ = false;
    bool shownGreetingPending_ = false;  // what isCheckingTokenChanged last said
    std::uint64_t greetings_ = 0;
    std::optional<UntrustedCertificate> untrusted_;
    // Told during a handshake; becomes `untrusted_` with the failed connection's report.
    std::optional<UntrustedCertificate> pendingCertificate_;
    std::string toldCertificate_;  // the digest last described in the log, so each is said once
    bool needsAttention_ = false;
    QString activityText_;
    QString warningText_;
    // Causes notified and not cleared since, one bit per Notice.
    unsigned raisedNotices_ = 0;

    QString logText_;
    // User-perceived characters and UTF-16 length of each line in logText_, oldest first (the first
    // may be the tail of a line cut by the bound), so that appending never re-counts the whole log.
    struct LogLine {
        qsizetype characters;
        qsizetype codeUnits;
    };
    std::deque<LogLine> logLines_;
    qsizetype logCharacters_ = 0;

    StatusCallback onStatusChanged_;
    AlwaysOnTopCallback onAlwaysOnTopChanged_;
    FolderChooser folderChooser_;
    FolderOpener folderOpener_;

    std::unique_ptr<SyncRun> client_;
    // Identifies `client_` in the reports it posts; reports from earlier clients carry older serials.
    std::uint64_t clientSerial_ = 0;
};

}  // namespace zarnith
