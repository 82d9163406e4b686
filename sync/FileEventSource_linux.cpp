// SPDX-License-Identifier: Apache-2.0
#include "sync/FileEventSource_linux.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "protocol/SystemError.h"

namespace zarnith {
namespace fs = std::filesystem;

namespace {

// File-level events, as the scan needs them. IN_MODIFY as well as IN_CLOSE_WRITE, so that a file
// kept open while it grows still counts; the batcher keeps the deliveries few.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_EXCL_UNLINK | IN_ONLYDIR;

bool isHidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

bool isWithin(const fs::path& path, const fs::path& top) {
    return std::mismatch(top.begin(), top.end(), path.begin(), path.end()).first == top.end();
}

}  // namespace

InotifyEventSource::InotifyEventSource(AddWatch addWatch) : addWatch_(std::move(addWatch)) {}

int InotifyEventSource::addWatch(const fs::path& dir, std::uint32_t mask) {
    const int wd =
        addWatch_ ? addWatch_(inotifyFd_, dir.c_str(), mask) : inotify_add_watch(inotifyFd_, dir.c_str(), mask);
    if (wd < 0 && errno == ENOSPC) {
        const int error = errno;
        watchLimitReached(
            "Raise fs.inotify.max_user_watches (for example: sudo sysctl fs.inotify.max_user_watches=524288).");
        errno = error;
    }
    return wd;
}

InotifyEventSource::~InotifyEventSource() {
    if (inotifyFd_ >= 0)
        ::close(inotifyFd_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

std::error_code InotifyEventSource::open(const fs::path& root) {
    inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ < 0)
        return systemError();
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0)
        return systemError();
    root_ = root;
    // Only the root decides whether watching works at all. A subdirectory that can't be watched
    // leaves the rest watched; the safety rescan still covers it.
    if (addWatch(root_, kWatchMask) < 0)
        return systemError();
    watchTree(root_);
    return {};
}

bool InotifyEventSource::watchTree(const fs::path& top) {
    bool complete = true;
    std::vector<fs::path> pending{top};
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        // The root may be reached through a link, as the scan reaches it; links below it are not followed.
        const std::uint32_t follow = dir == root_ ? 0 : IN_DONT_FOLLOW;
        const int wd = addWatch(dir, kWatchMask | follow);
        if (wd < 0) {
            complete = false;
            continue;
        }
        // A directory that is already watched keeps its descriptor; this refreshes its path.
        watches_[wd] = dir;
        std::error_code error;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            std::error_code typeError;
            if (isHidden(it->path().filename().native()) || it->is_symlink(typeError) || !it->is_directory(typeError))
                continue;
            pending.push_back(it->path());
        }
        if (error)
            complete = false;
    }
    return complete;
}

void InotifyEventSource::forgetTree(const fs::path& top) {
    for (auto it = watches_.begin(); it != watches_.end();) {
        if (isWithin(it->second, top)) {
            inotify_rm_watch(inotifyFd_, it->first);
            it = watches_.erase(it);
        } else {
            ++it;
        }
    }
}

bool InotifyEventSource::process(std::span<const char> records) {
    bool changed = false;
    bool overflowed = false;
    std::size_t offset = 0;
    while (records.size() - offset >= sizeof(inotify_event)) {
        inotify_event header;
        std::memcpy(&header, records.data() + offset, sizeof header);
        const std::size_t remaining = records.size() - offset - sizeof header;
        if (header.len > remaining)
            break;
        const char* nameStart = records.data() + offset + sizeof header;
        const std::string_view name(nameStart, strnlen(nameStart, header.len));
        offset += sizeof header + header.len;

        if (header.mask & IN_Q_OVERFLOW) {
            changed = overflowed = true;
            continue;
        }
        if (header.mask & IN_IGNORED) {
            watches_.erase(header.wd);
            continue;
        }
        if (isHidden(name))
            continue;
        changed = true;
        if (!(header.mask & IN_ISDIR) || name.empty())
            continue;
        const auto parent = watches_.find(header.wd);
        // An event still queued from a watch already dropped: the change counts, its path is unknown.
        if (parent == watches_.end())
            continue;
        const fs::path dir = parent->second / name;
        if (header.mask & IN_MOVED_FROM)
            forgetTree(dir);
        else if (header.mask & (IN_CREATE | IN_MOVED_TO))
            // A tree copied or moved in may already hold folders and files that raised no event.
            watchTree(dir);
    }
    if (overflowed)
        watchTree(root_);
    return changed;
}

FileEventSource::Wake InotifyEventSource::wait(std::optional<TimePoint> deadline) {
    char buffer[64 * 1024];
    for (;;) {
        timespec timeout{};
        if (deadline) {
            const auto remaining = std::max<std::chrono::nanoseconds>(*deadline - std::chrono::steady_clock::now(), {});
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
            timeout.tv_sec = static_cast<time_t>(seconds.count());
            timeout.tv_nsec = static_cast<long>((remaining - seconds).count());
        }
        pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int ready = ppoll(fds, 2, deadline ? &timeout : nullptr, nullptr);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return Wake::stopped;
        }
        if (fds[1].revents != 0)
            return Wake::stopped;
        if (ready == 0)
            return Wake::deadline;
        if (!(fds[0].revents & POLLIN))
            return Wake::stopped;
        const ssize_t got = ::read(inotifyFd_, buffer, sizeof buffer);
        if (got < 0 && errno != EAGAIN && errno != EINTR)
            return Wake::stopped;
        if (got > 0 && process({buffer, static_cast<std::size_t>(got)}))
            return Wake::changed;
        // Only passed-over events: a steady stream of them must not hold back a due delivery.
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            return Wake::deadline;
    }
}

void InotifyEventSource::interrupt() {
    if (wakeFd_ < 0)
        return;
    const std::uint64_t one = 1;
    // Adding to an eventfd counter fails only when it would overflow, far beyond these few writes.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

std::vector<fs::path> InotifyEventSource::watchedDirectories() const {
    std::vector<fs::path> directories;
    for (const auto& [wd, dir] : watches_)
        directories.push_back(dir);
    std::sort(directories.begin(), directories.end());
    return directories;
}

std::unique_ptr<FileEventSource> makeFileEventSource() { return std::make_unique<InotifyEventSource>(); }

}  // namespace zarnith
