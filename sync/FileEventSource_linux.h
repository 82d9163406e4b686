// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "sync/FileEventSource.h"

namespace zarnith {

// inotify watches one directory per watch, so the tree is covered by one watch per directory,
// added at open() and for every directory that appears later. Hidden directories are not watched
// and events naming hidden entries are passed over: the local scan never looks at either.
// Symbolic links to directories are not followed, as the scan does not follow them.
class InotifyEventSource final : public FileEventSource {
public:
    // inotify_add_watch, or what a test puts in its place to make the kernel refuse a watch.
    using AddWatch = std::function<int(int fd, const char* path, std::uint32_t mask)>;

    explicit InotifyEventSource(AddWatch addWatch = {});
    ~InotifyEventSource() override;
    InotifyEventSource(const InotifyEventSource&) = delete;
    InotifyEventSource& operator=(const InotifyEventSource&) = delete;

    std::error_code open(const std::filesystem::path& root) override;
    Wake wait(std::optional<TimePoint> deadline) override;
    void interrupt() override;

    // Applies a run of raw inotify records, as read from the descriptor, to the watches; true when
    // any of them is a change below the root. A queue overflow counts as a change and re-covers the
    // whole tree, since directories created meanwhile may have gone unseen.
    bool process(std::span<const char> records);
    // The directories now watched, for diagnostics and tests.
    std::vector<std::filesystem::path> watchedDirectories() const;

private:
    // Watches `top` and every directory below it that the scan would enter, adding each watch
    // before listing its directory so that nothing created in between goes unseen. False when some
    // directory could not be watched or listed.
    bool watchTree(const std::filesystem::path& top);
    // Drops the watches of `top` and everything below it, once it has been moved away.
    void forgetTree(const std::filesystem::path& top);
    // One watch; -1 with errno set when refused. ENOSPC is the kernel's watch limit, said once.
    int addWatch(const std::filesystem::path& dir, std::uint32_t mask);

    AddWatch addWatch_;
    int inotifyFd_ = -1;
    int wakeFd_ = -1;
    std::filesystem::path root_;
    std::unordered_map<int, std::filesystem::path> watches_;
};

}  // namespace zarnith
