#include "app/AppState.h"

#include <utility>

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QPointer>
#include <QStandardPaths>
#include <QTextBoundaryFinder>
#include <QTime>
#include <QUrl>

#include "app/KeychainStore.h"
#include "app/LoginItemManager.h"
#include "app/SettingsStore.h"
#include "sync/SyncClient.h"

namespace zarnith {
namespace {

constexpr const char* fallbackVersion = "0.1.5.4";

// Engine reports arrive on its worker threads; this moves each onto the main thread, in the order
// of posting. The application object outlives every window of the process, unlike AppState.
template <class Task>
void postToMainThread(Task task) {
    if (QCoreApplication* application = QCoreApplication::instance())
        QMetaObject::invokeMethod(application, std::move(task), Qt::QueuedConnection);
}

// What the engine would refuse with "Bad sync URL." (after "Sync started.", leaving a run that never
// connects), and what it could only fail to connect to over and over: anything but a ws or wss
// address that names a host.
bool isStartableSyncUrl(const QString& text) {
    if (!isParsableSyncUrl(text.toStdString()))
        return false;
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("ws") || scheme == QLatin1String("wss")) && !url.host().isEmpty();
}

qsizetype countCharacters(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

template <class T, class Signal>
void assign(AppState* state, T& field, const T& value, Signal changed) {
    if (field == value)
        return;
    field = value;
    emit(state->*changed)(field);
}

}  // namespace

AppState::AppState(SyncRuntime runtime, QObject* parent) : QObject(parent), runtime_(std::move(runtime)) {
    const ZarnithSettings settings = SettingsStore::load();
    syncDir_ = settings.syncDir;
    syncUrl_ = settings.syncUrl;
    syncName_ = settings.syncName;
    startSyncOnLaunch_ = settings.startSyncOnLaunch;
    // A registration made elsewhere (or left from an earlier install) shows as switched on.
    launchAtLogin_ = settings.launchAtLogin || LoginItemManager::isEnabled();
    alwaysOnTop_ = settings.alwaysOnTop;
    KeychainStore::loadToken(this, [this](KeychainStore::LoadedToken loaded) {
        tokenRead(std::move(loaded.token), loaded.isStoreReadable);
    });
    log(QStringLiteral("Ready. Config: UserDefaults + Keychain"));
}

AppState::~AppState() {
    // The engine's tasks would otherwise keep running after the state that owns them is gone.
    if (client_)
        client_->stop();
}

void AppState::setSyncDir(const QString& value) { assign(this, syncDir_, value, &AppState::syncDirChanged); }
void AppState::setSyncUrl(const QString& value) { assign(this, syncUrl_, value, &AppState::syncUrlChanged); }
void AppState::setSyncName(const QString& value) { assign(this, syncName_, value, &AppState::syncNameChanged); }
void AppState::setStartSyncOnLaunch(bool value) {
    assign(this, startSyncOnLaunch_, value, &AppState::startSyncOnLaunchChanged);
}
void AppState::setLaunchAtLogin(bool value) { assign(this, launchAtLogin_, value, &AppState::launchAtLoginChanged); }
void AppState::setAlwaysOnTop(bool value) { assign(this, alwaysOnTop_, value, &AppState::alwaysOnTopChanged); }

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

void AppState::tokenRead(std::optional<QString> stored, bool mayOverwrite) {
    if (isTokenLoaded_)
        return;
    isTokenLoaded_ = true;
    mayWriteToken_ = mayOverwrite;
    if (stored && *stored != token_) {
        token_ = *stored;
        emit tokenChanged(token_);
    }
    emit isTokenLoadedChanged(true);
    if (isWaitingForKeychain_) {
        setWaitingForKeychain(false);
        startSync();
    }
}

std::filesystem::path AppState::defaultHashCacheFile() {
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return std::filesystem::path(cache.toStdString()) / "zarnith" / "content-hashes.sqlite3";
}

QString AppState::appVersionText() {
    const QString version = QString::fromLatin1(ZARNITH_VERSION);
    return QStringLiteral("v") + (version.isEmpty() ? QString::fromLatin1(fallbackVersion) : version);
}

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
    saveSettings();
    if (!isStartableSyncUrl(syncUrl_)) {
        log(QStringLiteral("Start failed: bad server URL."));
        return;
    }
    stopSync();

    const std::uint64_t serial = ++clientSerial_;
    const QPointer<AppState> self(this);
    client_ = SyncClient::create(
        SyncConfig{syncDir_.toStdString(), syncUrl_.toStdString(), syncName_.toStdString(), token_.toStdString()},
        [self](const std::string& line) {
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
        },
        runtime_);
    setRunning(true, false);
    reportStatus();
    client_->start();
    log(QStringLiteral("Sync started."));
}

void AppState::stopSync() {
    setWaitingForKeychain(false);
    if (client_)
        client_->stop();
    client_.reset();
    setRunning(false, false);
    reportStatus();
}

void AppState::saveSettings() {
    SettingsStore::save(
        ZarnithSettings{syncDir_, syncUrl_, syncName_, startSyncOnLaunch_, launchAtLogin_, alwaysOnTop_});
    // Until the stored token has been read, the state's empty one would overwrite it.
    if (mayWriteToken_)
        KeychainStore::saveToken(token_);
    if (const std::error_code error = LoginItemManager::setEnabled(launchAtLogin_))
        log(QStringLiteral("Launch at Login update failed: ") + QString::fromStdString(error.message()));
    if (onAlwaysOnTopChanged_)
        onAlwaysOnTopChanged_(alwaysOnTop_);
    log(QStringLiteral("Settings saved."));
}

void AppState::chooseFolder() {
    if (!folderChooser_)
        return;
    if (const std::optional<QString> chosen = folderChooser_(QString::fromLatin1(chooseFolderTitle), syncDir_);
        chosen && !chosen->isEmpty())
        setSyncDir(*chosen);
}

void AppState::openSyncFolder() {
    QDir().mkpath(syncDir_);  // a failure shows up in the file manager, not here
    if (folderOpener_)
        folderOpener_(syncDir_);
}

void AppState::setRunning(bool running, bool connected) {
    assign(this, isRunning_, running, &AppState::isRunningChanged);
    assign(this, isConnected_, connected, &AppState::isConnectedChanged);
}

void AppState::setWaitingForKeychain(bool waiting) {
    assign(this, isWaitingForKeychain_, waiting, &AppState::isWaitingForKeychainChanged);
}

void AppState::reportStatus() {
    if (onStatusChanged_)
        onStatusChanged_(isRunning_, isConnected_);
}

// Reports from a client that was stopped or replaced are dropped: a late status(true) from the old
// client must not show the new, still unconnected one as connected.
void AppState::deliverStatus(std::uint64_t clientSerial, bool connected) {
    if (!client_ || clientSerial != clientSerial_)
        return;
    assign(this, isConnected_, connected, &AppState::isConnectedChanged);
    reportStatus();
}

void AppState::deliverStopped(std::uint64_t clientSerial) {
    if (!client_ || clientSerial != clientSerial_)
        return;
    client_.reset();  // the watchdog has already stopped it; it is not stopped again
    setRunning(false, false);
    reportStatus();
}

}  // namespace zarnith
