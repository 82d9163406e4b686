// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace zarnith {

// The platform's notices of changes in a folder tree, read by one thread that waits on them.
// It says only that something changed below the root, never what: the local scan finds that out.
class FileEventSource {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    enum class Wake {
        changed,   // something below the root was created, changed, removed or renamed
        deadline,  // the deadline passed with no change
        stopped,   // interrupt() was called, or the source can report nothing more
    };

    virtual ~FileEventSource() = default;

    // Starts watching the whole tree below `root`. Changes made before this call are never reported.
    virtual std::error_code open(const std::filesystem::path& root) = 0;
    // Blocks, using no processor time, until something changed, `deadline` passed (never, when
    // none is given) or the source was interrupted. One thread at a time.
    virtual Wake wait(std::optional<TimePoint> deadline) = 0;
    // Makes the current wait() and every later one return `stopped` at once. Safe from any thread.
    virtual void interrupt() = 0;

    // Called once, on the thread of open() or wait(), when the system first refuses to watch a
    // folder for lack of room (the kernel's watch limit); that folder and those below it go
    // unwatched, the rest stay watched. `fix` says how to raise the limit. Set before open().
    using WatchLimitHandler = std::function<void(const std::string& fix)>;
    void setOnWatchLimit(WatchLimitHandler reached) { onWatchLimit_ = std::move(reached); }

protected:
    void watchLimitReached(const std::string& fix) {
        if (auto reached = std::exchange(onWatchLimit_, nullptr))
            reached(fix);
    }

private:
    WatchLimitHandler onWatchLimit_;
};

using FileEventSourceFactory = std::function<std::unique_ptr<FileEventSource>()>;

// The source for this platform.
std::unique_ptr<FileEventSource> makeFileEventSource();

}  // namespace zarnith
