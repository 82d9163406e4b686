// SPDX-License-Identifier: Apache-2.0
#include "sync/SyncClient.h"

namespace zarnith {

bool SyncClient::shouldStopForOfflineWatchdog() {
    std::lock_guard lock(mutex);
    const auto moment = now();
    if (!offlineSince)
        offlineSince = moment;
    return moment - *offlineSince >= runtime_.timing.offlineLimit;
}

void SyncClient::stopBecauseOfflineWatchdog() {
    std::unique_ptr<FSEventsWatcher> watcher;
    {
        std::lock_guard lock(mutex);
        if (didOfflineWatchdogStop)
            return;
        didOfflineWatchdogStop = true;
        pollTask.reset();
        watcher = std::move(fseventsWatcher);
    }
    // Every task, the connection task included: it is the caller, and ends as soon as this returns.
    tasks.cancelAll();
    if (watcher)
        watcher->stop();
    closeSocket();
    status(false);
    log("Offline watchdog: no server connection for 30 minutes. Sync stopped.");
    stopped();
}

}  // namespace zarnith
