// SPDX-License-Identifier: Apache-2.0
#include "sync/SyncClient.h"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "protocol/PathRules.h"
#include "protocol/PathUtil.h"
#include "sync/HeapRelease.h"
#include "sync/SafeFs.h"

namespace zarnith {

std::shared_ptr<SyncClient> SyncClient::create(SyncConfig config, LogCallback log, StatusCallback status,
                                               StoppedCallback stopped, SyncRuntime runtime) {
    return std::shared_ptr<SyncClient>(
        new SyncClient(std::move(config), std::move(log), std::move(status), std::move(stopped), std::move(runtime)));
}

SyncClient::SyncClient(SyncConfig configuration, LogCallback logLine, StatusCallback connectionStatus,
                       StoppedCallback stoppedByWatchdog, SyncRuntime runtime)
    : config(std::move(configuration)),
      log(std::move(logLine)),
      status(std::move(connectionStatus)),
      stopped(std::move(stoppedByWatchdog)),
      runtime_(std::move(runtime)),
      executor(sharedWorkerPool().get_executor()),
      activity(runtime_.activity),
      tasks(executor) {}

// The last tasks have ended: what they changed is kept for the next start.
SyncClient::~SyncClient() { saveState(); }

std::filesystem::path SyncClient::syncRoot() const { return std::filesystem::path(config.syncDir); }

void SyncClient::noteChange() {
    const Clock::time_point at = now();
    activity.update([at](SyncProgress& progress) { progress.lastChangeAt = at; });
}

std::vector<std::pair<std::string, std::uint64_t>> SyncClient::sizesOf(const std::vector<std::string>& rels) const {
    std::vector<std::pair<std::string, std::uint64_t>> sizes;
    sizes.reserve(rels.size());
    for (const std::string& rel : rels) {
        // The way sendPut reaches it: a name from the server that leads out of the folder, or
        // through a link, is not even looked at.
        if (!PathUtil::safeFileURL(syncRoot(), rel)) {
            sizes.emplace_back(rel, 0);
            continue;
        }
        const auto item = SafeFs::statBeneath(files(), syncRoot(), PathRules::components(rel));
        sizes.emplace_back(rel, item && item->isFile() ? static_cast<std::uint64_t>(item->size) : 0);
    }
    return sizes;
}

TransportOptions SyncClient::transportOptions() const {
    TransportOptions options;
    options.maxIncomingMessage = runtime_.timing.maxIncomingMessage;
    options.extraCertificateAuthorityFile = runtime_.extraCertificateAuthorityFile;
    options.pinnedCertificateSha256 = runtime_.pinnedCertificateSha256;
    // A connection may end after the engine; then nobody is told.
    options.onUntrustedCertificate = [engine = weak_from_this()](const UntrustedCertificate& certificate) {
        if (const auto self = engine.lock())
            self->activity.report(certificate);
    };
    // The transport counts whole seconds; a shorter deadline still gets one.
    options.handshakeTimeout =
        std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(runtime_.timing.handshakeTimeout));
    return options;
}

void SyncClient::spawn(TaskHandle control, TaskBody body) {
    std::weak_ptr<SyncClient> weak = weak_from_this();
    auto task = [](std::weak_ptr<SyncClient> engine, TaskHandle mark, TaskBody run) -> asio::awaitable<void> {
        auto self = engine.lock();
        if (!self)
            co_return;
        // `self` and `mark` stay in this frame until the body ends: `run` only creates the body's
        // coroutine, and whatever it was handed is released as soon as it returns.
        co_await run(self, *mark);
    };
    spawnTask(executor, task(std::move(weak), std::move(control), std::move(body)), escapeReporter());
}

std::function<void(std::exception_ptr)> SyncClient::escapeReporter() {
    // An exception escaping a task is a bug in the engine; say so instead of failing silently.
    return [weak = weak_from_this()](std::exception_ptr escaped) {
        auto self = weak.lock();
        if (!self)
            return;
        try {
            std::rethrow_exception(escaped);
        } catch (const std::exception& e) {
            self->log(std::string("Internal error: ") + e.what());
        } catch (...) {
            self->log("Internal error.");
        }
    };
}

void SyncClient::start() {
    std::error_code notCreated;
    std::filesystem::create_directories(syncRoot(), notCreated);
    if (notCreated)
        log("Sync folder could not be created: " + notCreated.message());
    {
        std::lock_guard lock(mutex);
        isIndexing = true;
        offlineSince = now();
        didOfflineWatchdogStop = false;
    }

    TaskHandle connectionTask = tasks.add();
    TaskHandle safetyRescanTask = tasks.add();
    TaskHandle stateTask = tasks.add();
    {
        std::lock_guard lock(mutex);
        mainTask = connectionTask;
        pollTask = safetyRescanTask;
    }
    spawn(connectionTask, [](std::shared_ptr<SyncClient> self, TaskControl& task) -> asio::awaitable<void> {
        // Files staged by an earlier run were never put in place and never will be.
        if (const std::error_code error = StagedFile::clearAll(self->files(), self->syncRoot()))
            self->log("Staged files could not be removed: " + describe(error));
        // Watching a large tree and reading it take long; both happen here, on the pool, and the
        // greeting that follows carries what the reading found. The watcher comes first, so that
        // a change made during the reading asks for the scan that runs after it.
        self->startFSEventsWatcher();
        self->indexSyncFolder(task);
        releaseFreedHeap();
        if (!task.isCancelled())
            co_await self->runLoop(task);
    });
    spawn(safetyRescanTask, [](std::shared_ptr<SyncClient> self, TaskControl& task) { return self->pollLoop(task); });
    if (!runtime_.stateFolder.empty())
        spawn(stateTask,
              [](std::shared_ptr<SyncClient> self, TaskControl& task) { return self->stateWriteLoop(task); });
}

std::unique_ptr<EngineState> SyncClient::openState(const std::optional<FolderIdentity>& folder) {
    if (runtime_.stateFolder.empty())
        return nullptr;
    std::error_code ignored;
    EngineState::Binding binding{std::filesystem::absolute(syncRoot(), ignored).lexically_normal().string(),
                                 folder ? folder->device : 0, folder ? folder->inode : 0, config.syncUrl,
                                 EngineState::spaceIdentity(config.syncUrl, config.token)};
    // Without its folder this run keeps no state; what an earlier run kept would be out of date.
    if (!folder) {
        EngineState::discard(runtime_.stateFolder, binding);
        return nullptr;
    }
    std::unique_ptr<EngineState> opened = EngineState::open(runtime_.stateFolder, binding);
    if (!opened->problem().empty())
        log("What the last run knew could not be used (" + opened->problem() +
            "); the folder is taken as it is, and nothing is deleted.");
    return opened;
}

// What the user did while the engine was not running. A known file that is gone stays known, so
// the greeting lists it at the time the server holds (the server then sends nothing back for
// it) and the scan after the greeting sends its deletion. A known file whose content changed
// is sent by that scan whatever its time. Files the store did not know are taken as on a first
// sync: known as they are.
SyncClient::StartComparison SyncClient::compareWithKnown(const EngineState::Known& known, const Manifest& present,
                                                         const ContentHashes& hashes) {
    StartComparison found;
    fileIndex = FileIndex();
    for (const auto& [path, row] : known.rows)
        fileIndex.restore(path, row);
    fileIndex.keepJournal(true);
    editedWhileStopped.clear();
    fileIndex.forEachKnown([&](std::string_view rel, std::int64_t) {
        if (!present.contains(rel))
            ++found.gone;
    });
    for (const auto& [rel, mtime] : present) {
        const std::optional<std::int64_t> knownTime = fileIndex.knownTime(rel);
        const auto hash = hashes.find(rel);
        if (!knownTime) {
            fileIndex.knownAt(rel, mtime);
            if (hash != hashes.end())
                fileIndex.confirmed(rel, hash->second);
            continue;
        }
        const std::optional<std::string> knownHash = fileIndex.knownHash(rel);
        const bool contentChanged = knownHash && hash != hashes.end() && *knownHash != hash->second;
        if (contentChanged) {
            editedWhileStopped.emplace(rel, true);
            ++found.edited;
        } else if (*knownTime != mtime) {
            ++found.edited;
        }
    }
    for (const EngineState::TooLarge& file : known.tooLarge) {
        if (present.contains(file.path))
            tooLarge.insert_or_assign(file.path, TooLarge{file.size, file.mtime});
    }
    tooLargeChanged = true;
    return found;
}

void SyncClient::indexSyncFolder(const TaskControl& task) {
    const std::optional<FolderIdentity> folder = syncFolderIdentity();
    PathMap<HashCache::Stamp> stamps;
    Manifest manifest = buildManifest(&stamps);
    std::unique_ptr<HashCache> cache;
    if (!runtime_.hashCacheFile.empty() && folder) {
        std::error_code ignored;
        cache = HashCache::open(
            runtime_.hashCacheFile,
            {std::filesystem::absolute(syncRoot(), ignored).string(), folder->device, folder->inode},
            [clock = runtime_.now] {
                return std::chrono::duration_cast<std::chrono::nanoseconds>(clock().time_since_epoch()).count();
            });
    }
    ContentHashes hashes = buildContentHashCache(manifest, {cache.get(), &stamps, &task});
    std::unique_ptr<EngineState> opened = openState(folder);
    std::optional<std::string> askedMeanwhile;
    std::lock_guard order(stateWrites);
    {
        std::lock_guard lock(mutex);
        if (opened && !opened->known().rows.empty()) {
            const StartComparison found = compareWithKnown(opened->known(), manifest, hashes);
            scanAfterGreeting = found.gone > 0 || found.edited > 0;
        } else {
            fileIndex.keepJournal(opened != nullptr);
            fileIndex.indexed(manifest, hashes);
        }
        knownSyncFolder = folder;
        // The watchdog counts from the first attempt to connect, not from the start of the reading.
        offlineSince = now();
        isIndexing = false;
        askedMeanwhile = std::exchange(scanAskedWhileIndexing, std::nullopt);
    }
    if (opened && !opened->known().tooLarge.empty())
        reportTooLarge();
    stateStore = std::move(opened);
    if (askedMeanwhile && !task.isCancelled())
        requestLocalScan(std::move(*askedMeanwhile));
}

asio::awaitable<void> SyncClient::pollLoop(TaskControl& task) {
    if (task.isCancelled())
        co_return;
    for (;;) {
        co_await task.sleep(runtime_.timing.safetyRescanInterval);
        co_await runScanner("safety rescan", task);
        if (task.isCancelled())
            co_return;
    }
}

void SyncClient::stop() {
    std::unique_ptr<FSEventsWatcher> watcher;
    {
        std::lock_guard lock(mutex);
        didOfflineWatchdogStop = false;
        offlineSince.reset();
        watcher = std::move(fseventsWatcher);
    }
    // Scans started by file events and delayed verifications as well as the two long-lived tasks:
    // a scan in flight stops between files, a manifest request is cut off.
    tasks.cancelAll();
    if (watcher)
        watcher->stop();
    closeSocket();
    saveState();
    status(false);
    log("Stopped.");
}

void SyncClient::saveState() {
    std::lock_guard order(stateWrites);
    if (!stateStore || !stateStore->isUsable())
        return;
    std::vector<std::pair<std::string, FileIndex::Row>> rows;
    std::optional<std::vector<EngineState::TooLarge>> large;
    {
        std::lock_guard lock(mutex);
        for (std::string& path : fileIndex.takeTouched()) {
            FileIndex::Row row = fileIndex.row(path);
            rows.emplace_back(std::move(path), std::move(row));
        }
        if (std::exchange(tooLargeChanged, false)) {
            large.emplace();
            for (const auto& [path, file] : tooLarge)
                large->push_back({path, file.size, file.mtime});
        }
    }
    if (rows.empty() && !large)
        return;
    if (const std::string failed = stateStore->write(rows, large ? &*large : nullptr); !failed.empty())
        log("What the engine knows could not be kept for the next start: " + failed);
}

asio::awaitable<void> SyncClient::stateWriteLoop(TaskControl& task) {
    while (!task.isCancelled()) {
        co_await task.sleep(runtime_.timing.stateWriteInterval);
        saveState();
    }
}

bool SyncClient::isStoppedLocked() const { return didOfflineWatchdogStop || (mainTask && mainTask->isCancelled()); }

std::shared_ptr<WebSocketConnection> SyncClient::currentSocket() const {
    std::lock_guard lock(mutex);
    return ws;
}

void SyncClient::closeSocket() {
    std::shared_ptr<WebSocketConnection> socket;
    {
        std::lock_guard lock(mutex);
        socket = std::move(ws);
        ws.reset();
        if (socket)
            closingSocket = socket;
    }
    if (socket)
        socket->close();
}

bool SyncClient::waitUntilDisconnected(std::chrono::milliseconds limit) {
    std::shared_ptr<WebSocketConnection> socket;
    {
        std::lock_guard lock(mutex);
        socket = closingSocket;
    }
    return !socket || socket->waitUntilClosed(limit);
}

SyncClient::Bookkeeping SyncClient::bookkeeping() const {
    std::lock_guard lock(mutex);
    Bookkeeping copy;
    FileIndex::Maps maps = fileIndex.toMaps();
    copy.knownManifest = std::move(maps.knownManifest);
    copy.knownContentHashes = std::move(maps.knownContentHashes);
    copy.recentRemoteDeletes = std::move(maps.recentRemoteDeletes);
    copy.pendingServerVerify = std::move(maps.pendingServerVerify);
    copy.lastUploadAt = lastUploadAt;
    copy.offlineSince = offlineSince;
    copy.isConnected = ws != nullptr;
    copy.hasWatcher = fseventsWatcher != nullptr;
    copy.didOfflineWatchdogStop = didOfflineWatchdogStop;
    return copy;
}

}  // namespace zarnith
