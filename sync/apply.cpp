// SPDX-License-Identifier: Apache-2.0
#include "sync/SyncClient.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "protocol/Base64.h"
#include "protocol/FileTime.h"
#include "protocol/Messages.h"
#include "protocol/PathUtil.h"
#include "protocol/PathRules.h"
#include "sync/ScopeExit.h"
#include "sync/SafeFs.h"

namespace zarnith {
namespace {

// The walk found that nothing can exist at the path: a directory on the way is missing or is a file.
bool meansAbsent(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

std::filesystem::path joined(const std::filesystem::path& root, std::span<const std::string> names) {
    std::filesystem::path result = root;
    for (const std::string& name : names)
        result /= name;
    return result;
}

}  // namespace

// A known file changed here since it was last sent or received (edited while the connection was
// down, or just now) holds work the server has not seen: a put or delete from the server must not
// destroy it. The next scan sends it, and the server keeps it beside whatever won (a conflict
// copy) or takes it as the newer version.
bool SyncClient::hasUnsentChanges(std::string_view rel, const FileStatus& item) const {
    if (!item.isFile())
        return false;
    std::lock_guard lock(mutex);
    const std::optional<std::int64_t> known = fileIndex.knownTime(rel);
    return (known && !isAtKnownTime(*known, FileTime::nanoseconds(item.modified))) || editedWhileStopped.contains(rel);
}

// A file sent at a time later than a deletion's is newer than that deletion, whichever reached the
// server first: the server keeps the file and tells the deleting device so, and this device, which
// has not yet seen the server list it, must not remove it meanwhile.
bool SyncClient::outlivesDeletion(std::string_view rel, const FileStatus& item, std::int64_t deleteNs) const {
    if (!item.isFile())
        return false;
    std::lock_guard lock(mutex);
    const FileIndex::Row row = fileIndex.row(rel);
    return row.pendingTime && *row.pendingTime == FileTime::nanoseconds(item.modified) && *row.pendingTime > deleteNs;
}

DataSinkFactory SyncClient::stagingSinks() const {
    return [&files = files(), root = syncRoot()]() -> Result<std::shared_ptr<DataSink>> {
        Result<std::shared_ptr<StagedFile>> staged = StagedFile::create(files, root);
        if (!staged)
            return staged.error();
        return std::shared_ptr<DataSink>(std::move(*staged));
    };
}

std::error_code SyncClient::applyPut(const boost::json::object& message) {
    const std::optional<std::string_view> data = Messages::stringMember(message, "data");
    std::optional<std::string> bytes = data ? Base64::decode(*data) : std::nullopt;
    if (!bytes)
        return applyPut(message, std::nullopt);
    IncomingFile incoming{nullptr, sha256Hex(*bytes), {}};
    if (Result<std::shared_ptr<StagedFile>> staged = StagedFile::create(files(), syncRoot())) {
        incoming.staged = std::move(*staged);
        incoming.stagingError = incoming.staged->write(*bytes);
    } else {
        incoming.stagingError = staged.error();
    }
    return applyPut(message, std::move(incoming));
}

std::error_code SyncClient::applyPut(const boost::json::object& message, std::optional<IncomingFile> content) {
    // Received and not yet in place, for the progress; whichever way this ends, it is no longer.
    const bool counted = content && content->staged;
    const std::uint64_t receiving = counted ? content->staged->size() : 0;
    if (counted) {
        activity.update([receiving](SyncProgress& progress) {
            ++progress.receiveFilesLeft;
            progress.receiveBytesLeft += receiving;
        });
    }
    const ScopeExit received([&] {
        if (!counted)
            return;
        activity.update([receiving](SyncProgress& progress) {
            progress.receiveFilesLeft -= std::min<std::size_t>(progress.receiveFilesLeft, 1);
            progress.receiveBytesLeft -= std::min(progress.receiveBytesLeft, receiving);
        });
    });
    const std::optional<std::string_view> path = Messages::stringMember(message, "path");
    if (!path || PathRules::namesIgnoredItem(*path)) {
        log("Ignored malformed put message.");
        return {};
    }
    if (!content) {
        log("Ignored malformed put message.");
        return {};
    }
    const Result<std::int64_t> mtime = parseMtime(message);
    if (!mtime)
        return mtime.error();
    if (const std::optional<std::string_view> expected = Messages::stringMember(message, "hash")) {
        if (*expected != content->hash) {
            log("Dropped " + std::string(*path) + ": hash mismatch.");
            return {};
        }
    }
    // The file could not be staged whole (a full disk, say): nothing of it is put in place.
    if (content->stagingError)
        return content->stagingError;

    const std::filesystem::path root = syncRoot();
    const Result<std::filesystem::path> url = PathUtil::safeFileURL(root, *path);
    if (!url)
        return url.error();
    // Missing parents are made on the way; nothing is made when the target exists (its parents
    // exist then), so a put that turns out to be older leaves the folder as it was. The sync
    // folder itself is never made here: where it has gone (an unmounted disk), a folder holding one
    // received file would read to the next scan as every other file deleted.
    const std::vector<std::string> names = PathRules::components(*path);
    const Result<SafeFs::Entry> target = SafeFs::locate(files(), root, names, SafeFs::Parents::create);
    if (!target)
        return target.error();
    // The entry as the disk spells it: its time decides, and it is what gets replaced, so that a
    // put in another spelling never makes a second file beside the first. One whose status cannot
    // be read may hold unsent work, and is not written over blindly.
    const int directory = target->directory.get();
    if (const Result<FileStatus> existing = SafeFs::statEntry(files(), directory, target->name)) {
        if (FileTime::nanoseconds(existing->modified) >= *mtime || hasUnsentChanges(*path, *existing))
            return {};
    } else if (!meansAbsent(existing.error())) {
        return existing.error();
    }

    const std::string tempName = target->name + ".tmp." + std::to_string(getpid());
    const struct timespec modified = SafeFs::timespecFromSeconds(static_cast<double>(*mtime) / 1e9);
    if (const std::error_code error = content->staged->moveTo(directory, target->name, tempName, modified))
        return error;

    {
        std::lock_guard lock(mutex);
        fileIndex.received(*path, *mtime, content->hash);
        if (const auto edited = editedWhileStopped.find(*path); edited != editedWhileStopped.end())
            editedWhileStopped.erase(edited);
    }
    noteChange();
    if (isConflictCopyPath(*path))
        activity.report(ConflictCopyReceived{std::string(*path)});
    log("Received " + std::string(*path));
    return {};
}

std::error_code SyncClient::applyDelete(const boost::json::object& message) {
    const std::optional<std::string_view> path = Messages::stringMember(message, "path");
    if (!path || PathRules::namesIgnoredItem(*path)) {
        log("Ignored malformed delete message.");
        return {};
    }
    const std::filesystem::path root = syncRoot();
    if (const Result<std::filesystem::path> url = PathUtil::safeFileURL(root, *path); !url)
        return url.error();
    const std::vector<std::string> names = PathRules::components(*path);
    const Result<SafeFs::Entry> target = SafeFs::locate(files(), root, names, SafeFs::Parents::mustExist);
    // A link on the way is refused like a path that leaves the folder.
    if (!target && target.error() == ZarnithError::badPath)
        return target.error();

    const Result<FileStatus> item =
        target ? SafeFs::statEntry(files(), target->directory.get(), target->name) : Result<FileStatus>(target.error());
    if (item && hasUnsentChanges(*path, *item))
        return {};
    // A delete from a server built before deletions carried a time says nothing of its age.
    const Result<std::int64_t> deleteNs = parseMtime(message);
    if (item && deleteNs && outlivesDeletion(*path, *item, *deleteNs))
        return {};
    {
        std::lock_guard lock(mutex);
        fileIndex.remotelyDeleted(*path, now() + runtime_.timing.remoteDeleteLifetime);
    }

    // A folder on the way that cannot be walked, or a name spelled twice, is a failure, not an
    // absence: forgetting the keys while the file may still be there would let the next scan that
    // can see it send it back, undoing this delete without a word.
    std::error_code failure;
    bool removed = false;
    if (!target) {
        if (!meansAbsent(target.error()))
            failure = target.error();
    } else if (item) {
        failure = SafeFs::removeItem(files(), target->directory.get(), target->name);
        removed = !failure;
    } else if (!meansAbsent(item.error())) {
        failure = item.error();
    }
    if (failure) {
        log("Remote delete failed " + std::string(*path) + ": " + describe(failure));
        return {};
    }
    if (removed) {
        noteChange();
        log("Deleted remote " + std::string(*path));
    }

    {
        std::lock_guard lock(mutex);
        fileIndex.forgottenSameOrBelow(*path);
        std::erase_if(editedWhileStopped,
                      [&](const auto& entry) { return isSameOrBelow(trimSlashes(entry.first), trimSlashes(*path)); });
    }
    cleanupEmptyParents(joined(root, std::span(names).first(names.size() - 1)));
    return {};
}

void SyncClient::cleanupEmptyParents(const std::filesystem::path& startingAt) const {
    const std::filesystem::path root = syncRoot();
    const std::string folderText = root.lexically_normal().generic_string();
    const std::string startText = startingAt.lexically_normal().generic_string();
    const std::string_view folder = trimSlashes(folderText);
    const std::string_view start = trimSlashes(startText);
    // Only directories strictly below the folder are candidates; a folder at "/" has none.
    if (folder.empty() || start.size() <= folder.size() || !start.starts_with(folder) || start[folder.size()] != '/')
        return;
    const std::vector<std::string> names = PathRules::components(start.substr(folder.size() + 1));
    if (names.empty())
        return;

    // Each directory is removed through its opened parent, under the name its parent spells it
    // with, so a link swapped in on the way is never followed; rmdir itself removes only what is
    // empty, hidden entries included.
    Result<Fd> rootDirectory = SafeFs::openRoot(files(), root);
    if (!rootDirectory)
        return;
    std::vector<Fd> parents;
    std::vector<std::string> spelled;
    parents.push_back(std::move(rootDirectory.value()));
    for (std::size_t i = 0; i < names.size(); ++i) {
        Result<std::string> name = SafeFs::spellingOnDisk(files(), parents.back().get(), names[i]);
        if (!name)
            return;
        spelled.push_back(std::move(name.value()));
        if (i + 1 == names.size())
            break;
        Result<Fd> next = SafeFs::openDirectoryBeneath(files(), parents.back().get(), std::span(spelled).subspan(i, 1),
                                                       SafeFs::Parents::mustExist);
        if (!next)
            return;
        parents.push_back(std::move(next.value()));
    }
    for (std::size_t i = names.size(); i-- > 0;) {
        if (SafeFs::removeEmptyDirectory(files(), parents[i].get(), spelled[i]))
            return;
    }
}

void SyncClient::restoreBookkeeping(const Bookkeeping& state) {
    std::lock_guard lock(mutex);
    fileIndex = FileIndex::fromMaps(
        {state.knownManifest, state.knownContentHashes, state.recentRemoteDeletes, state.pendingServerVerify});
}

}  // namespace zarnith
