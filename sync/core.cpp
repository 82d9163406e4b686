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

SyncClient::~SyncClient() = default;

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
    std::optional<std::string> askedMeanwhile;
    {
        std::lock_guard lock(mutex);
        fileIndex.indexed(manifest, hashes);
        knownSyncFolder = folder;
        // The watchdog counts from the first attempt to connect, not from the start of the reading.
        offlineSince = now();
        isIndexing = false;
        askedMeanwhile = std::exchange(scanAskedWhileIndexing, std::nullopt);
    }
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
    status(false);
    log("Stopped.");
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
