// SPDX-License-Identifier: Apache-2.0
#include "sync/SyncClient.h"

#include <utility>

namespace zarnith {

void SyncClient::reportWatchLimit(const std::string& fix) {
    {
        std::lock_guard lock(mutex);
        if (std::exchange(didReportWatchLimit, true))
            return;
    }
    activity.report(WatchLimitReached{});
    log("Folder watch limit reached; folders left unwatched are synced by the safety rescan. " + fix);
}

void SyncClient::paceWatcher(Duration listingTook) {
    constexpr int listingsApart = 4;
    std::lock_guard lock(mutex);
    if (fseventsWatcher)
        fseventsWatcher->spaceDeliveries(listingsApart * listingTook);
}

void SyncClient::startFSEventsWatcher() {
    if (!runtime_.watchFolder)
        return;
    std::unique_ptr<FSEventsWatcher> previous;
    {
        std::lock_guard lock(mutex);
        if (isStoppedLocked())
            return;
        previous = std::move(fseventsWatcher);
    }
    if (previous)
        previous->stop();

    // The handler holds the engine weakly, so the watcher never keeps it alive, and only starts a
    // task: the watcher's thread is never held up by a scan.
    std::weak_ptr<SyncClient> engine = weak_from_this();
    auto watcher = std::make_unique<FSEventsWatcher>(
        syncRoot(),
        [engine] {
            if (auto self = engine.lock())
                self->requestLocalScan("FSEvents");
        },
        runtime_.timing.watcherLatency,
        [engine](const std::string& fix) {
            if (auto self = engine.lock())
                self->reportWatchLimit(fix);
        },
        runtime_.fileEventSource);
    if (const std::error_code failure = watcher->start()) {
        log("FSEvents watcher failed; safety rescan still active: " + failure.message());
        return;
    }
    // A stop meanwhile has taken whatever watcher it found; this one must not outlive it. Nor may
    // a second start meanwhile leave two running.
    std::unique_ptr<FSEventsWatcher> displaced;
    {
        std::lock_guard lock(mutex);
        if (!isStoppedLocked()) {
            displaced = std::move(fseventsWatcher);
            fseventsWatcher = std::move(watcher);
        }
    }
    if (displaced)
        displaced->stop();
    if (watcher) {
        watcher->stop();
        return;
    }
    log("FSEvents watcher started.");
}

}  // namespace zarnith
