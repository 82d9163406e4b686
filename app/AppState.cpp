// SPDX-License-Identifier: Apache-2.0
#include "app/AppState.h"

#include <chrono>
#include <algorithm>
#include <climits>
#include <type_traits>
#include <utility>
#include <variant>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QStringList>
#include <QMetaObject>
#include <QPointer>
#include <QStandardPaths>
#include <QTextBoundaryFinder>
#include <QTime>
#include <QTimer>
#include <QUrl>

namespace zarnith {
namespace {

// Used by appVersionText only when ZARNITH_VERSION expands to an empty string.
constexpr const char* fallbackVersion = "0.1.5.4";

// Engine reports arrive on its worker threads; this moves each onto the main thread, in the order
// of posting. The application object outlives every window of the process, unlike AppState.
template <class Task>
void postToMainThread(Task task) {
    // With no application object (before it exists or after it is gone) the task is dropped. The
    // queued connection runs it on the application object's thread at a later turn of the event
    // loop, even when posted from that thread.
    if (QCoreApplication* application = QCoreApplication::instance())
        QMetaObject::invokeMethod(application, std::move(task), Qt::QueuedConnection);
}

// What the engine would refuse with "Bad sync URL." (after "Sync started.", leaving a run that never
// connects), and what it could only fail to connect to over and over: anything but a ws or wss
// address that names a host.
bool isStartableSyncUrl(const QString& text) {
    // Both parsers must accept the text: the engine's own check first, then Qt's strict parse. A
    // text the engine accepts is still refused here for another scheme, such as http, or for an
    // empty host.
    if (!isParsableSyncUrl(text.toStdString()))
        return false;
    const QUrl url(text, QUrl::StrictMode);
    // Compared in lower case, so an upper-case scheme such as "WSS" is accepted.
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("ws") || scheme == QLatin1String("wss")) && !url.host().isEmpty();
}

// Shown in the warning line while a run has reported WatchLimitReached; resetActivity clears that
// flag.
constexpr const char* watchLimitWarning = "Watch limit reached: raise fs.inotify.max_user_watches";

// The singular is used only for exactly one: 0 gives "0 files", 1 gives "1 file", 2 gives "2
// files".
QString countOf(std::size_t count, const char* one, const char* many) {
    return QString::number(count) + QLatin1Char(' ') + QString::fromLatin1(count == 1 ? one : many);
}

QString sizeOf(std::uint64_t bytes) {
    // Decimal units with one digit after the point, so a byte count of 1500000 reads as 1.5 MB.
    return QLocale::c().formattedDataSize(static_cast<qint64>(bytes), 1, QLocale::DataSizeSIFormat);
}

// Limits are powers of two: said in KiB, MiB, GiB.
QString limitOf(std::uint64_t bytes) {
    return QLocale::c().formattedDataSize(static_cast<qint64>(bytes), 1, QLocale::DataSizeIecFormat);
}

// Empty when the text has no host; only used in log lines that say which name a certificate fails
// to carry.
QString hostOf(const QString& syncUrl) { return QUrl(syncUrl).host(); }

// A certificate problem outranks the disconnect reason. With no disconnect recorded, the client
// has not reported a loss yet, so the run reads as still connecting. Only a failed connection adds
// the engine's own description; any reason the switch does not name also ends there.
QString describeDisconnect(const std::optional<Disconnected>& disconnected,
                           const std::optional<UntrustedCertificate>& untrusted) {
    if (untrusted)
        return untrusted->isPinMismatch ? QStringLiteral("The server's certificate changed")
                                        : QStringLiteral("The server's certificate is not trusted");
    if (!disconnected)
        return QStringLiteral("Connecting");
    switch (disconnected->reason) {
    case Disconnected::Reason::tokenRefused: return QStringLiteral("The server refused the token");
    case Disconnected::Reason::closedByServer: return QStringLiteral("Closed by the server");
    case Disconnected::Reason::lost: return QStringLiteral("Connection lost");
    case Disconnected::Reason::failed: break;
    }
    return QStringLiteral("Cannot reach the server: ") + QString::fromStdString(disconnected->description);
}

// What a running client reported, as describeActivity reads it.
struct RunReports {
    const SyncProgress& progress;
    bool connected;
    const std::optional<Disconnected>& disconnected;
    const std::optional<UntrustedCertificate>& untrusted;
    bool isSyncFolderMissing;
    bool isTokenRefused;
    bool isGreetingPending;
    std::size_t filesLeftOut;
};

// The words beside the badge while a client runs, the most pressing first. "Up to date" only when
// nothing is left out and the server took the token.
QString describeActivity(const RunReports& run) {
    const SyncProgress& progress = run.progress;
    if (run.isSyncFolderMissing)
        return QStringLiteral("Sync folder missing");
    if (progress.isIndexing)
        return QStringLiteral("Indexing: ") + countOf(progress.filesIndexed, "file", "files");
    // The server greets before it refuses, so a refused token is shown while connected too.
    if (run.isTokenRefused)
        return QStringLiteral("The server refused the token");
    if (!run.connected)
        return describeDisconnect(run.disconnected, run.untrusted);
    QStringList transfers;
    if (progress.uploadFilesLeft > 0)
        transfers << QStringLiteral("Uploading ") + countOf(progress.uploadFilesLeft, "file", "files") +
                         QStringLiteral(", ") + sizeOf(progress.uploadBytesLeft) + QStringLiteral(" left");
    if (progress.receiveFilesLeft > 0)
        transfers << QStringLiteral("Receiving ") + countOf(progress.receiveFilesLeft, "file", "files") +
                         QStringLiteral(", ") + sizeOf(progress.receiveBytesLeft) + QStringLiteral(" left");
    // Uploads and receives both listed are joined by "; ". Transfers hide a pending token check,
    // since files moving matter more to the reader.
    if (!transfers.isEmpty())
        return transfers.join(QStringLiteral("; "));
    if (run.isGreetingPending)
        return QStringLiteral("Checking the token");
    // filesLeftOut is the sum of too-large files and name clashes, so one too-large file plus two
    // clashes reads "Synced except 3 files".
    const QString state = run.filesLeftOut == 0
                              ? QStringLiteral("Up to date")
                              : QStringLiteral("Synced except ") + countOf(run.filesLeftOut, "file", "files");
    if (!progress.lastChangeAt)
        return state;
    // Shown as local hour and minute only, so a change from yesterday reads like one made today at
    // the same time.
    const auto msecs = std::chrono::duration_cast<std::chrono::milliseconds>(progress.lastChangeAt->time_since_epoch());
    return state + QStringLiteral(", last change ") +
           QDateTime::fromMSecsSinceEpoch(msecs.count()).toString(QStringLiteral("HH:mm"));
}

// Counts grapheme clusters rather than UTF-16 code units: a character built from a surrogate pair
// counts once, and an empty text counts zero. The log limit is measured in these.
qsizetype countCharacters(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

// Emits only when the value really changes, passing the new value; `state->*changed` calls the
// signal through its member pointer, so the signal's argument must match T.
template <class T, class Signal>
void assign(AppState* state, T& field, const T& value, Signal changed) {
    if (field == value)
        return;
    field = value;
    emit(state->*changed)(field);
}

}  // namespace

// AppServices{} starts every member as the system implementation.
AppState::AppState(SyncRuntime runtime, QObject* parent) : AppState(AppServices{}, std::move(runtime), parent) {}

AppState::AppState(AppServices services, SyncRuntime runtime, QObject* parent)
    : QObject(parent), services_(std::move(services)), runtime_(std::move(runtime)) {
    // Settings and trust are read at once, the token later: until tokenRead runs, token_ is empty
    // and isTokenLoaded_ false.
    const ZarnithSettings settings = services_.settings->load();
    syncDir_ = settings.syncDir;
    syncUrl_ = settings.syncUrl;
    syncName_ = settings.syncName;
    startSyncOnLaunch_ = settings.startSyncOnLaunch;
    // A registration made elsewhere (or left from an earlier install) shows as switched on.
    launchAtLogin_ = settings.launchAtLogin || services_.loginItem->isEnabled();
    alwaysOnTop_ = settings.alwaysOnTop;
    trust_ = services_.settings->loadTrust();
    // The raw `this` capture depends on `this` also being the context, so the callback is skipped
    // once the state is gone.
    services_.tokens->load(this, [this](KeychainStore::LoadedToken loaded) {
        tokenRead(std::move(loaded.token), loaded.isStoreReadable);
    });
    log(QStringLiteral("Ready. Config: UserDefaults + Keychain"));
}

// Only stops the run; unlike stopSyncBeforeExit, it does not wait for the server to get the close.
AppState::~AppState() {
    // The engine's tasks would otherwise keep running after the state that owns them is gone.
    if (client_)
        client_->stop();
}

void AppState::setSyncDir(const QString& value) { assign(this, syncDir_, value, &AppState::syncDirChanged); }
// The pin is read before and after the URL changes, and emitPinChange signals only when the two
// differ.
void AppState::setSyncUrl(const QString& value) {
    const QString pin = pinnedCertificateSha256();
    assign(this, syncUrl_, value, &AppState::syncUrlChanged);
    emitPinChange(pin);
}
// Kept inside trust_, so assign is not used. It is stored only by saveSettings and reaches the
// engine only in the next startSync, where the runtime is built.
void AppState::setCaCertificateFile(const QString& value) {
    if (value == trust_.caCertificateFile)
        return;
    trust_.caCertificateFile = value;
    emit caCertificateFileChanged(value);
}
// Compares against the pin read before a change, so callers must read `before` first, as
// setSyncUrl and trustUntrustedCertificate do.
void AppState::emitPinChange(const QString& before) {
    if (const QString pin = pinnedCertificateSha256(); pin != before)
        emit pinnedCertificateSha256Changed(pin);
}
void AppState::setSyncName(const QString& value) { assign(this, syncName_, value, &AppState::syncNameChanged); }
void AppState::setStartSyncOnLaunch(bool value) {
    assign(this, startSyncOnLaunch_, value, &AppState::startSyncOnLaunchChanged);
}
// Only the field changes here; the login item itself is switched by saveSettings.
void AppState::setLaunchAtLogin(bool value) { assign(this, launchAtLogin_, value, &AppState::launchAtLoginChanged); }
void AppState::setAlwaysOnTop(bool value) { assign(this, alwaysOnTop_, value, &AppState::alwaysOnTopChanged); }

// Typing a token makes it writable at once. If the keychain has not answered yet, tokenRead is
// called with no stored value so loading counts as done; the keychain's later answer then returns
// early and cannot replace the typed token.
void AppState::setToken(const QString& value) {
    if (value == token_)
        return;
    token_ = value;
    emit tokenChanged(token_);
    mayWriteToken_ = true;
    // A token typed before the stored one arrived wins over it.
    if (!isTokenLoaded_)
        tokenRead(std::nullopt, true);
}

// Runs at most once. When the store could not be read, mayOverwrite is false and saveSettings
// keeps the token out of the store until the user types one through setToken.
void AppState::tokenRead(std::optional<QString> stored, bool mayOverwrite) {
    if (isTokenLoaded_)
        return;
    isTokenLoaded_ = true;
    mayWriteToken_ = mayOverwrite;
    // A stored value equal to the current token, or none at all, emits no tokenChanged.
    if (stored && *stored != token_) {
        token_ = *stored;
        emit tokenChanged(token_);
    }
    emit isTokenLoadedChanged(true);
    // A startSync deferred while waiting for the keychain resumes here.
    if (isWaitingForKeychain_) {
        setWaitingForKeychain(false);
        startSync();
    }
}

// If Qt finds no writable cache location it returns an empty string, and the path becomes the
// relative zarnith/content-hashes.sqlite3.
std::filesystem::path AppState::defaultHashCacheFile() {
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return std::filesystem::path(cache.toStdString()) / "zarnith" / "content-hashes.sqlite3";
}

std::filesystem::path AppState::defaultStateFolder() {
    // A relative value is to be ignored, as the base directory rules say.
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // For example, XDG_STATE_HOME=/var/tmp/s gives /var/tmp/s/zarnith, while a relative value such
    // as "state" falls back to ~/.local/state/zarnith.
    if (!state.isEmpty() && QDir::isAbsolutePath(state))
        return std::filesystem::path(state.toStdString()) / "zarnith";
    return std::filesystem::path(QDir::homePath().toStdString()) / ".local" / "state" / "zarnith";
}

QString AppState::appVersionText() {
    const QString version = QString::fromLatin1(ZARNITH_VERSION);
    return QStringLiteral("v") + (version.isEmpty() ? QString::fromLatin1(fallbackVersion) : version);
}

// Each line is stamped with the time, ends in a newline, and records both its grapheme count and
// its UTF-16 length, so trimLog can cut without scanning the whole text again. Views get
// logAppended with the full line, then logTrimmed if the front went, then logTextChanged.
void AppState::log(const QString& message) {
    const QString line = QLatin1Char('[') + QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) +
                         QStringLiteral("] ") + message + QLatin1Char('\n');
    const qsizetype characters = countCharacters(line);
    logText_ += line;
    logLines_.push_back({characters, line.size()});
    logCharacters_ += characters;
    emit logAppended(line);
    trimLog();
    emit logTextChanged();
}

// Keeps logCharacters_ at most logLimit. For example, with a limit of 10 and lines of 4, 4 and 5
// graphemes, the excess is 3; the oldest line is longer than 3, so only its first 3 graphemes go
// and it keeps 1.
void AppState::trimLog() {
    qsizetype excess = logCharacters_ - logLimit;
    if (excess <= 0)
        return;
    qsizetype cut = 0;
    // Whole lines first; then, inside the oldest remaining line, as many characters as are still over.
    while (excess > 0) {
        LogLine& oldest = logLines_.front();
        if (oldest.characters <= excess) {
            cut += oldest.codeUnits;
            excess -= oldest.characters;
            logCharacters_ -= oldest.characters;
            logLines_.pop_front();
            continue;
        }
        // The finder works on the oldest line alone, so `within` is an offset from that line's
        // start; stepping `excess` boundaries ends on a whole grapheme, never inside a surrogate
        // pair.
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, logText_.constData() + cut, oldest.codeUnits);
        qsizetype within = 0;
        for (qsizetype i = 0; i < excess; ++i)
            within = finder.toNextBoundary();
        cut += within;
        oldest.codeUnits -= within;
        oldest.characters -= excess;
        logCharacters_ -= excess;
        excess = 0;
    }
    // A single removal of all the code units cut; logTrimmed tells views how many UTF-16 units
    // left the front.
    logText_.remove(0, cut);
    emit logTrimmed(static_cast<int>(cut));
}

void AppState::startSync() {
    // Starting with the empty token the state holds before the stored one arrives would send the
    // wrong credential and, through the save below, erase the stored one; start once it is here.
    if (!isTokenLoaded_) {
        if (!isWaitingForKeychain_) {
            setWaitingForKeychain(true);
            log(QStringLiteral("Waiting for the keychain before starting sync."));
        }
        return;
    }
    // Set around saveSettings so its device-name check cannot start a second run from inside this
    // one.
    isStartingSync_ = true;
    // Settings are saved before the URL check, so a URL that is refused is still stored.
    saveSettings();
    isStartingSync_ = false;
    if (!isStartableSyncUrl(syncUrl_)) {
        log(QStringLiteral("Start failed: bad server URL."));
        return;
    }
    // Ends any earlier run and clears its reports before the new one exists.
    stopSync();

    // Incremented before the callbacks capture it, so every report from an older client carries a
    // smaller serial and the deliver methods drop it.
    const std::uint64_t serial = ++clientSerial_;
    // Guards the posted tasks: once the state is destroyed, they find a null pointer and do
    // nothing.
    const QPointer<AppState> self(this);
    resetActivity();
    SyncRuntime runtime = runtime_;
    // An empty CA file leaves whatever runtime_ already carries.
    if (!trust_.caCertificateFile.isEmpty())
        runtime.extraCertificateAuthorityFile = trust_.caCertificateFile.toStdString();
    runtime.pinnedCertificateSha256 = trust_.pinFor(syncUrl_).toStdString();
    // Records the name this run connects with, so saveSettings can tell when the name has changed
    // under it.
    runningName_ = syncName_;
    runtime.activity = [self, serial](const SyncActivity& activity) {
        postToMainThread([self, serial, activity] {
            if (self)
                self->deliverActivity(serial, activity);
        });
    };
    client_ = services_.createRun(
        SyncConfig{syncDir_.toStdString(), syncUrl_.toStdString(), syncName_.toStdString(), token_.toStdString()},
        SyncReports{[self](const std::string& line) {
                        postToMainThread([self, text = QString::fromStdString(line)] {
                            if (self)
                                self->log(text);
                        });
                    },
                    [self, serial](bool connected) {
                        postToMainThread([self, serial, connected] {
                            if (self)
                                self->deliverStatus(serial, connected);
                        });
                    },
                    [self, serial] {
                        postToMainThread([self, serial] {
                            if (self)
                                self->deliverStopped(serial);
                        });
                    }},
        std::move(runtime));
    // Running but not connected until the client reports status(true).
    setRunning(true, false);
    showActivity();
    reportStatus();
    // Every report is queued to the main thread, so none is handled before startSync returns, and
    // "Sync started." always precedes the engine's own lines.
    client_->start();
    log(QStringLiteral("Sync started."));
}

void AppState::stopSync() {
    // Also cancels a start deferred for the keychain.
    setWaitingForKeychain(false);
    if (client_)
        client_->stop();
    client_.reset();
    setRunning(false, false);
    resetActivity();
    reportStatus();
}

// Moving the run out of client_ lets stopSync clear the state without destroying it, so it is
// stopped exactly once here and can still be waited on afterwards.
void AppState::stopSyncBeforeExit() {
    // The engine's own close gives up after five seconds; on a link that slow, exit sooner.
    constexpr auto closeWait = std::chrono::seconds(3);
    std::unique_ptr<SyncRun> client = std::move(client_);
    if (client)
        client->stop();
    stopSync();
    if (client)
        client->waitUntilDisconnected(closeWait);
}

// Writes every setting on each call, even unchanged ones; the login item is set and the
// always-on-top callback is called every time.
void AppState::saveSettings() {
    services_.settings->save(
        ZarnithSettings{syncDir_, syncUrl_, syncName_, startSyncOnLaunch_, launchAtLogin_, alwaysOnTop_});
    // Until the stored token has been read, the state's empty one would overwrite it.
    if (mayWriteToken_)
        services_.tokens->save(token_);
    services_.settings->saveTrust(trust_);
    if (const std::error_code error = services_.loginItem->setEnabled(launchAtLogin_))
        log(QStringLiteral("Launch at Login update failed: ") + QString::fromStdString(error.message()));
    if (onAlwaysOnTopChanged_)
        onAlwaysOnTopChanged_(alwaysOnTop_);
    log(QStringLiteral("Settings saved."));
    // The greeting names the device once per connection: a new name reaches the server at once
    // only through a new client.
    if (client_ && !isStartingSync_ && syncName_ != runningName_) {
        log(QStringLiteral("Device name changed; connecting again as ") + syncName_ + QLatin1Char('.'));
        startSync();
    }
}

// Needs a certificate held against the current run; it must name the server, and the URL must
// yield a server to pin it to. The pin goes into trust_ in memory and the sync restarts, and
// startSync saves trust_ before connecting.
void AppState::trustUntrustedCertificate() {
    if (!untrusted_)
        return;
    const QString server = CertificatePin::serverOf(syncUrl_);
    // A certificate that does not name the server is never pinned, even by the user's choice.
    if (!untrusted_->namesServer || server.isEmpty()) {
        log(QStringLiteral("Certificate not trusted: it does not name ") + hostOf(syncUrl_) +
            QStringLiteral(", and the name is always checked."));
        return;
    }
    const QString pin = pinnedCertificateSha256();
    trust_.pinnedCertificateSha256 = QString::fromStdString(untrusted_->sha256);
    trust_.pinnedCertificateServer = server;
    log(QStringLiteral("Trusting the certificate with SHA-256 ") +
        CertificatePin::displayed(trust_.pinnedCertificateSha256) + QStringLiteral(" for ") + server +
        QLatin1Char('.'));
    emitPinChange(pin);
    startSync();
}

void AppState::chooseFolder() {
    if (!folderChooser_)
        return;
    // Cancelling, or choosing an empty path, leaves syncDir_ as it was; a chosen folder is stored
    // only by the next saveSettings.
    if (const std::optional<QString> chosen = folderChooser_(QString::fromLatin1(chooseFolderTitle), syncDir_);
        chosen && !chosen->isEmpty())
        setSyncDir(*chosen);
}

void AppState::openSyncFolder() {
    QDir().mkpath(syncDir_);  // a failure shows up in the file manager, not here
    if (folderOpener_)
        folderOpener_(syncDir_);
}

// isRunningChanged is emitted before isConnectedChanged.
void AppState::setRunning(bool running, bool connected) {
    assign(this, isRunning_, running, &AppState::isRunningChanged);
    assign(this, isConnected_, connected, &AppState::isConnectedChanged);
}

void AppState::setWaitingForKeychain(bool waiting) {
    assign(this, isWaitingForKeychain_, waiting, &AppState::isWaitingForKeychainChanged);
}

// Called whether or not anything changed, so the receiver may see the same pair twice.
void AppState::reportStatus() {
    if (onStatusChanged_)
        onStatusChanged_(isRunning_, isConnected_);
}

// Reports from a client that was stopped or replaced are dropped: a late status(true) from the old
// client must not show the new, still unconnected one as connected.
void AppState::deliverStatus(std::uint64_t clientSerial, bool connected) {
    // A report from a stopped or replaced client is dropped, and so is any report once no client
    // exists.
    if (!client_ || clientSerial != clientSerial_)
        return;
    assign(this, isConnected_, connected, &AppState::isConnectedChanged);
    if (connected) {
        disconnected_.reset();
        // The greeting went out over a connection whose certificate was taken.
        pendingCertificate_.reset();
        setUntrusted(std::nullopt);
        clearNotice(Notice::untrustedCertificate);
        isGreetingPending_ = true;
        // The token counts as taken if the connection lasts tokenCheckPeriod without a refusal.
        // Each connection gets a new greetings_ number, so a timer left from an earlier connection
        // finds a different number and does nothing; the timer's context is `this`, so it never
        // fires after destruction.
        QTimer::singleShot(tokenCheckPeriod, this, [this, greeting = ++greetings_] {
            if (greeting != greetings_ || !isGreetingPending_ || !isConnected_)
                return;
            tokenAccepted();
            showActivity();
        });
    } else {
        isGreetingPending_ = false;
        // Conflict copies of a new connection are news again. The greeting being sent says nothing
        // of the token yet: the server refuses it by closing right after.
        clearNotice(Notice::conflictCopy);
    }
    showActivity();
    reportStatus();
}

void AppState::deliverStopped(std::uint64_t clientSerial) {
    if (!client_ || clientSerial != clientSerial_)
        return;
    // resetActivity clears didWatchdogStop_, so the flag is set after it; otherwise the watchdog
    // message would vanish at once.
    client_.reset();  // the watchdog has already stopped it; it is not stopped again
    setRunning(false, false);
    resetActivity();
    didWatchdogStop_ = true;
    showActivity();
    raiseNotice(Notice::watchdogStopped, QStringLiteral("zarnith stopped syncing"),
                QStringLiteral("No connection to the server for 30 minutes. Start sync again when it can be reached."));
    reportStatus();
}

// Every report kind updates one piece of state and may raise or clear a notice; showActivity then
// redraws once from the result.
void AppState::deliverActivity(std::uint64_t clientSerial, const SyncActivity& activity) {
    if (!client_ || clientSerial != clientSerial_)
        return;
    std::visit(
        [this](const auto& report) {
            using Report = std::decay_t<decltype(report)>;
            if constexpr (std::is_same_v<Report, SyncProgress>) {
                // A server that sends files has taken the token. (Files sent to it say nothing: they
                // may go out before its refusal arrives.)
                if (report.receiveFilesLeft > 0)
                    tokenAccepted();
                progress_ = report;
            } else if constexpr (std::is_same_v<Report, Disconnected>) {
                disconnected_ = report;
                // A certificate reported during connecting is shown as the cause only when the
                // connection then ends; std::exchange also empties the pending slot.
                setUntrusted(std::exchange(pendingCertificate_, std::nullopt));
                // So has one that kept the connection until it ended some other way.
                if (report.reason == Disconnected::Reason::lost ||
                    report.reason == Disconnected::Reason::closedByServer)
                    tokenAccepted();
                // Stays set until tokenAccepted or resetActivity clears it, so the refusal keeps
                // showing across later reconnect attempts.
                if (report.reason == Disconnected::Reason::tokenRefused)
                    isTokenRefused_ = true;
                if (report.reason == Disconnected::Reason::tokenRefused)
                    raiseNotice(Notice::tokenRefused, QStringLiteral("The server refused the token"),
                                QStringLiteral("zarnith keeps trying. Check the token in the settings window."));
            } else if constexpr (std::is_same_v<Report, SyncFolderMissing>) {
                isSyncFolderMissing_ = true;
                raiseNotice(Notice::folderMissing, QStringLiteral("The sync folder is missing"),
                            syncDir_ + QStringLiteral(" cannot be opened. Nothing syncs until it is back."));
            } else if constexpr (std::is_same_v<Report, SyncFolderBack>) {
                isSyncFolderMissing_ = false;
                clearNotice(Notice::folderMissing);
            } else if constexpr (std::is_same_v<Report, WatchLimitReached>) {
                // Cleared only by resetActivity, that is, by the next start or stop.
                isWatchLimitReached_ = true;
            } else if constexpr (std::is_same_v<Report, FilesTooLarge>) {
                // Each report replaces the previous one. A count of 1 names the path, as in
                // "<path> is too large", while 3 reads "3 files are too large"; a count of 0
                // clears the notice.
                filesTooLarge_ = report;
                if (report.count == 0)
                    clearNotice(Notice::filesLeftOut);
                else
                    raiseNotice(Notice::filesLeftOut, QStringLiteral("Files left out of sync"),
                                (report.count == 1 ? QString::fromStdString(report.path) + QStringLiteral(" is")
                                                   : countOf(report.count, "file", "files") + QStringLiteral(" are")) +
                                    QStringLiteral(" too large to sync (over ") + limitOf(report.largest) +
                                    QStringLiteral(")."));
            } else if constexpr (std::is_same_v<Report, NameClashes>) {
                nameClashes_ = report;
                if (report.count > 0)
                    raiseNotice(Notice::nameClash, QStringLiteral("Files left out of sync"),
                                QString::fromStdString(report.path) +
                                    QStringLiteral(": two items spell one name. Rename one of them."));
                else
                    clearNotice(Notice::nameClash);
            } else if constexpr (std::is_same_v<Report, UntrustedCertificate>) {
                // Held as pending until the connection either succeeds, which drops it, or ends,
                // which shows it.
                pendingCertificate_ = report;
                showCertificate(report);
            } else if constexpr (std::is_same_v<Report, DeletionsHeld>) {
                // Clamped to INT_MAX because the property is an int, while the count is a size_t.
                setHeldDeletions(static_cast<int>(std::min<std::size_t>(report.count, INT_MAX)));
                if (report.count == 0)
                    clearNotice(Notice::deletionsHeld);
                else
                    raiseNotice(Notice::deletionsHeld, QStringLiteral("Deletions held back"),
                                countOf(report.count, "file is", "files are") +
                                    QStringLiteral(" gone from the sync folder at once. Nothing is deleted until "
                                                   "you choose in the window."));
            } else if constexpr (std::is_same_v<Report, ConflictCopyReceived>) {
                // Raised once per connection: a disconnect clears this notice, so the first copy
                // after a reconnect is told again.
                raiseNotice(Notice::conflictCopy, QStringLiteral("Conflict copy received"),
                            QString::fromStdString(report.path));
            }
        },
        activity);
    showActivity();
}

// Clears every per-run report, including the watchdog flag and the certificate already told, so a
// new run starts from a blank badge.
void AppState::resetActivity() {
    progress_ = {};
    disconnected_.reset();
    isSyncFolderMissing_ = false;
    isWatchLimitReached_ = false;
    filesTooLarge_ = {};
    nameClashes_ = {};
    setHeldDeletions(0);
    didWatchdogStop_ = false;
    isTokenRefused_ = false;
    isGreetingPending_ = false;
    pendingCertificate_.reset();
    toldCertificate_.clear();
    setUntrusted(std::nullopt);
    // A new run, or none: every cause may be told again.
    raisedNotices_ = 0;
    showActivity();
}

void AppState::showActivity() {
    QString activity;
    // The watchdog message outranks everything; when not running and not stopped by the watchdog,
    // the activity text is empty.
    if (didWatchdogStop_) {
        activity = QStringLiteral("No server connection for 30 minutes");
    } else if (isRunning_) {
        activity = describeActivity(RunReports{progress_, isConnected_, disconnected_, untrusted_, isSyncFolderMissing_,
                                               isTokenRefused_, isGreetingPending_,
                                               filesTooLarge_.count + nameClashes_.count});
    }
    QStringList warnings;
    // All warnings show only while a run exists, since a stopped run's reports no longer apply.
    if (isRunning_ && heldDeletions_ > 0)
        warnings << countOf(static_cast<std::size_t>(heldDeletions_), "deletion", "deletions") +
                        QStringLiteral(" held back: choose in the window");
    if (isRunning_ && isWatchLimitReached_)
        warnings << QString::fromLatin1(watchLimitWarning);
    const QString limit = QStringLiteral(" (over ") + limitOf(filesTooLarge_.largest) + QStringLiteral(")");
    if (isRunning_ && filesTooLarge_.count == 1)
        warnings << QStringLiteral("Too large to sync") + limit + QStringLiteral(": ") +
                        QString::fromStdString(filesTooLarge_.path);
    else if (isRunning_ && filesTooLarge_.count > 1)
        warnings << countOf(filesTooLarge_.count, "file", "files") + QStringLiteral(" too large to sync") + limit;
    if (isRunning_ && nameClashes_.count == 1)
        warnings << QStringLiteral("Two items spell one name: ") + QString::fromStdString(nameClashes_.path);
    else if (isRunning_ && nameClashes_.count > 1)
        warnings << countOf(nameClashes_.count, "name", "names") + QStringLiteral(" spelt twice");
    // Attention follows problems the user can act on; indexing, transfers and the watch limit do
    // not raise it.
    const bool attention = isRunning_ && (isTokenRefused_ || untrusted_ || isSyncFolderMissing_ ||
                                          filesTooLarge_.count > 0 || nameClashes_.count > 0 || heldDeletions_ > 0);
    // The flags first: whoever redraws on a text change reads the badge's state with them.
    assign(this, needsAttention_, attention, &AppState::needsAttentionChanged);
    assign(this, shownGreetingPending_, isGreetingPending_, &AppState::isCheckingTokenChanged);
    assign(this, activityText_, activity, &AppState::activityTextChanged);
    assign(this, warningText_, warnings.join(QStringLiteral(" \u00b7 ")), &AppState::warningTextChanged);
}

// One bit per Notice value, so each value must stay below the width of unsigned. A cause already
// raised stays silent until clearNotice or resetActivity clears its bit.
void AppState::raiseNotice(Notice cause, const QString& title, const QString& body) {
    const unsigned bit = 1u << static_cast<unsigned>(cause);
    if (raisedNotices_ & bit)
        return;
    raisedNotices_ |= bit;
    emit notificationRequested(title, body);
}

// Called on the greeting timer, on received files and on a disconnect that was not a refusal; any
// one of them ends the refusal and the pending check.
void AppState::tokenAccepted() {
    isTokenRefused_ = false;
    isGreetingPending_ = false;
    clearNotice(Notice::tokenRefused);
}

void AppState::showCertificate(const UntrustedCertificate& certificate) {
    // toldCertificate_ takes the new fingerprint either way, so the same certificate reported
    // again on each retry is logged and notified only once per run.
    if (std::exchange(toldCertificate_, certificate.sha256) == certificate.sha256)
        return;
    const QString fingerprint = CertificatePin::displayed(QString::fromStdString(certificate.sha256));
    if (certificate.isPinMismatch) {
        log(QStringLiteral("The server's certificate changed: SHA-256 ") + fingerprint +
            QStringLiteral(" is not the trusted ") + CertificatePin::displayed(pinnedCertificateSha256()) +
            QStringLiteral("; not connecting."));
        raiseNotice(Notice::untrustedCertificate, QStringLiteral("The server's certificate changed"),
                    QStringLiteral("zarnith does not connect to it. Trust the new certificate in the settings window "
                                   "only if its fingerprint is the one the server shows."));
        return;
    }
    QString line = QStringLiteral("The server's certificate is not trusted: ") +
                   QString::fromStdString(certificate.subject) + QStringLiteral(", issued by ") +
                   QString::fromStdString(certificate.issuer) + QStringLiteral(", SHA-256 ") + fingerprint;
    if (!certificate.namesServer)
        line += QStringLiteral("; it does not name ") + hostOf(syncUrl_);
    log(line + QLatin1Char('.'));
    raiseNotice(Notice::untrustedCertificate, QStringLiteral("The server's certificate is not trusted"),
                QStringLiteral("Compare its fingerprint in the settings window with the one the server printed."));
}

void AppState::setUntrusted(std::optional<UntrustedCertificate> certificate) {
    // Equal when both are empty, or when both hold the same fingerprint and mismatch flag; other
    // fields change without a signal.
    const bool same = untrusted_.has_value() == certificate.has_value() &&
                      (!untrusted_ || (untrusted_->sha256 == certificate->sha256 &&
                                       untrusted_->isPinMismatch == certificate->isPinMismatch));
    untrusted_ = std::move(certificate);
    if (!same)
        emit untrustedCertificateChanged();
}

void AppState::setHeldDeletions(int count) { assign(this, heldDeletions_, count, &AppState::heldDeletionsChanged); }

// Does nothing without a running client; the answer is not kept for a later run.
void AppState::deleteHeldEverywhere() {
    if (client_)
        client_->resolveHeldDeletions(HeldDeletionChoice::deleteEverywhere);
}

void AppState::bringHeldBack() {
    if (client_)
        client_->resolveHeldDeletions(HeldDeletionChoice::bringBack);
}

// Lets the next raiseNotice for this cause notify again.
void AppState::clearNotice(Notice cause) { raisedNotices_ &= ~(1u << static_cast<unsigned>(cause)); }

}  // namespace zarnith
