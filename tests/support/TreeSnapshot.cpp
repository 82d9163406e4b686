// SPDX-License-Identifier: Apache-2.0
#include "tests/support/TreeSnapshot.h"

#include <sys/stat.h>

#include "tests/support/TempDir.h"

namespace zarnith::testing {

// An error opening or advancing the iterator ends the walk early, keeping what was recorded;
// entries lstat cannot read are skipped.
TreeSnapshot TreeSnapshot::take(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    TreeSnapshot snapshot;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // lstat, not stat, so a symbolic link is recorded as a link and not as what it points to.
        struct stat status {};
        if (::lstat(it->path().c_str(), &status) != 0)
            continue;
        Item item;
        // Keeps the permission and special bits (07777); the file type goes into `kind`.
        item.mode = status.st_mode & 07777;
        if (S_ISREG(status.st_mode)) {
            item.kind = Item::Kind::file;
            item.content = readFile(it->path());
            // Modification time in nanoseconds, e.g. 2 s and 5 ns gives 2000000005. Only files
            // record it, so a folder's changed time never shows as a difference.
            item.modifiedNs = std::int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
        } else if (S_ISDIR(status.st_mode)) {
            item.kind = Item::Kind::directory;
        } else if (S_ISLNK(status.st_mode)) {
            item.kind = Item::Kind::link;
            item.content = fs::read_symlink(it->path(), error).string();
        }
        // Keys are paths relative to root with '/' separators, such as "a/b.txt", so two snapshots
        // of the same tree match key by key.
        snapshot.items_.emplace(it->path().lexically_relative(root).generic_string(), std::move(item));
    }
    return snapshot;
}

// Reports each path removed, changed or added in `later`, skipping any path `expected` accepts; a
// null `expected` reports every difference.
std::vector<std::string> TreeSnapshot::differences(const TreeSnapshot& later,
                                                   const std::function<bool(std::string_view)>& expected) const {
    std::vector<std::string> found;
    const auto unexpected = [&](const std::string& path) { return !expected || !expected(path); };
    for (const auto& [path, item] : items_) {
        const auto after = later.items_.find(path);
        if (after == later.items_.end()) {
            if (unexpected(path))
                found.push_back("removed " + path);
        } else if (!(after->second == item) && unexpected(path)) {
            found.push_back("changed " + path);
        }
    }
    for (const auto& [path, item] : later.items_)
        if (!items_.contains(path) && unexpected(path))
            found.push_back("added " + path);
    return found;
}

// A path matches itself and anything beneath it: "a" matches "a" and "a/b" but not "ab". The list
// is captured by value.
std::function<bool(std::string_view)> within(std::vector<std::string> paths) {
    return [paths = std::move(paths)](std::string_view relative) {
        for (const std::string& path : paths) {
            if (relative == path ||
                (relative.starts_with(path) && relative.size() > path.size() && relative[path.size()] == '/'))
                return true;
        }
        return false;
    };
}

}  // namespace zarnith::testing
