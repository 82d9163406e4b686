// SPDX-License-Identifier: Apache-2.0
#include "sync/SyncClient.h"

#include <algorithm>
#include <iterator>

#include "protocol/Messages.h"
#include "protocol/PathRules.h"
#include "sync/DirectoryWalk.h"
#include "sync/SafeFs.h"
#include "protocol/FileTime.h"

namespace zarnith {

bool SyncClient::isAtKnownTime(std::int64_t known, std::int64_t disk) {
    if (known == disk)
        return true;
    // Set as the put that brought it sets it (see applyPut).
    return FileTime::nanoseconds(SafeFs::timespecFromSeconds(static_cast<double>(known) / 1e9)) == disk;
}

Manifest SyncClient::buildManifest(PathMap<HashCache::Stamp>* stamps) {
    auto listing =
        DirectoryWalk::listFiles(files(), syncRoot(), [](std::string_view name) { return shouldIgnore(name); });
    Manifest manifest;
    if (!listing)
        return manifest;
    reportSpellingClashes(std::move(listing->clashes));
    manifest.reserve(listing->files.size());
    for (auto& file : listing->files) {
        // A backslash inside a name reads as a separator, as it does in every path the server
        // sends; if two files meet on one key that way, either may win.
        std::replace(file.relative.begin(), file.relative.end(), '\\', '/');
        if (stamps)
            stamps->insert_or_assign(
                file.relative, HashCache::Stamp::of(file.device, file.inode, file.size, file.modified, file.changed));
        manifest.insert_or_assign(std::move(file.relative), FileTime::nanoseconds(file.modified));
    }
    return manifest;
}

// Said once while a clash lasts: every pass finds it again, and the user only needs to hear of it
// until one of the two is renamed.
void SyncClient::reportSpellingClashes(std::vector<std::string> clashes) {
    std::sort(clashes.begin(), clashes.end());
    std::vector<std::string> fresh;
    bool changed = false;
    NameClashes report{clashes.size(), clashes.empty() ? std::string() : clashes.front()};
    {
        std::lock_guard lock(mutex);
        std::set_difference(clashes.begin(), clashes.end(), reportedClashes.begin(), reportedClashes.end(),
                            std::back_inserter(fresh));
        changed = clashes != reportedClashes;
        reportedClashes = std::move(clashes);
    }
    for (const std::string& path : fresh)
        log("Not synced until one is renamed, two items spell one name: " + path);
    if (changed)
        activity.report(report);
}

std::int64_t SyncClient::mtimeNs(const std::filesystem::path& url, const FileSystem& files) {
    const Result<FileStatus> status = files.status(url);
    if (!status)
        return FileTime::unknown;
    return FileTime::nanoseconds(status->modified);
}

bool SyncClient::shouldIgnore(std::string_view pathOrName) { return PathRules::shouldIgnore(pathOrName); }

Result<std::int64_t> SyncClient::parseMtime(const boost::json::object& message) { return Messages::readMtime(message); }

}  // namespace zarnith
