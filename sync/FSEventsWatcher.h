// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include "sync/FileEventSource.h"
#include "sync/SyncConfig.h"

namespace zarnith {

// Watches the whole tree below a folder and calls `onChange` once per batch of file-level changes
// (created, changed, removed, renamed anywhere below the root; folders created later included).
// Only changes after start() count. Batching has a leading edge: after a quiet period the first
// change is delivered at once, later ones are gathered and delivered together once `latency` has
// passed since the previous delivery. Callbacks run one at a time on a thread of the watcher's
// own; after stop() returns none is running and none will start.
class FSEventsWatcher {
public:
    // `onWatchLimit` is called once, on the thread of start() or the watcher's own, when the system
    // first refuses to watch a folder for lack of room, with how to raise the limit; the rest of
    // the tree stays watched.
    // `makeSource` gives the event source; none: the platform's.
    FSEventsWatcher(std::filesystem::path rootURL, std::function<void()> onChange,
                    Duration latency = std::chrono::milliseconds(500),
                    FileEventSource::WatchLimitHandler onWatchLimit = {}, FileEventSourceFactory makeSource = {});
    ~FSEventsWatcher();
    FSEventsWatcher(const FSEventsWatcher&) = delete;
    FSEventsWatcher& operator=(const FSEventsWatcher&) = delete;

    // No error when changes will now be delivered; otherwise why they will not be. Calling it
    // again while running succeeds at once.
    std::error_code start();
    // Waits for a callback in progress to return, except when called from inside that callback.
    void stop();
    // Deliveries from now on at least `atLeast` apart, when that is longer than the latency. Any
    // thread, holding any lock: it takes none (start() calls back into its owner with its own held).
    void spaceDeliveries(Duration atLeast) { spacing_->store(atLeast.count()); }

    const std::filesystem::path& rootURL() const { return rootURL_; }

private:
    // The event source, the batching and the thread that drives them; shared with that thread so
    // that a stop() from inside the callback can let the thread finish on its own.
    struct Stream;
    std::filesystem::path rootURL_;
    std::function<void()> onChange_;
    Duration latency_;
    FileEventSource::WatchLimitHandler onWatchLimit_;
    FileEventSourceFactory makeSource_;
    std::mutex mutex_;
    std::shared_ptr<Stream> stream_;
    // Shared with the stream's thread, which reads it before each wait.
    const std::shared_ptr<std::atomic<Duration::rep>> spacing_ = std::make_shared<std::atomic<Duration::rep>>(0);
};

}  // namespace zarnith
