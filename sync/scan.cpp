// SPDX-License-Identifier: Apache-2.0
#include "sync/SyncClient.h"

#include <vector>

#include "protocol/PathRules.h"
#include "sync/HeapRelease.h"
#include "sync/SafeFs.h"
#include "sync/ScopeExit.h"

namespace zarnith {
void SyncClient::requestLocalScan(std::string reason) {
    spawn(tasks.add(), [reason = std::move(reason)](std::shared_ptr<SyncClient> self, TaskControl& task) {
        return self->runScanner(reason, task);
    });
}

asio::awaitable<void> SyncClient::runScanner(std::string reason, TaskControl& task) {
    {
        std::lock_guard lock(mutex);
        if (task.isCancelled())
            co_return;
        if (isIndexing) {
            if (!scanAskedWhileIndexing)
                scanAskedWhileIndexing = reason;
            co_return;
        }
        if (isLocalScanRunning) {
            rescanRequested = true;
            co_return;
        }
        isLocalScanRunning = true;
        rescanRequested = false;
    }
    // Released with the repeat decision below; the guard is for a pass that ends in an exception,
    // which would otherwise leave every later scan waiting for a scanner that is gone.
    bool released = false;
    const ScopeExit release([this, &released] {
        if (released)
            return;
        std::lock_guard lock(mutex);
        isLocalScanRunning = false;
    });
    for (;;) {
        co_await scanLocalChanges(reason, task);
        // Deciding to repeat and releasing the scanner are one step, so no request falls between them.
        std::lock_guard lock(mutex);
        if (!rescanRequested || task.isCancelled()) {
            isLocalScanRunning = false;
            released = true;
            break;
        }
        rescanRequested = false;
    }
    // What the passes listed is gone; an idle engine holds only what it knows.
    releaseFreedHeap();
}

bool SyncClient::isSyncFolderReadable() const { return !files().checkListable(config.syncDir); }

std::optional<FolderIdentity> SyncClient::syncFolderIdentity() const {
    const Result<FolderIdentity> identity = files().identify(config.syncDir);
    if (!identity)
        return std::nullopt;
    return *identity;
}

// Looked up as the file operations look: "/" and a backslash separate, any spelling of a name counts, and
// a link on the way leads nowhere. Two spellings of the name on disk are not its absence.
SyncClient::Absence SyncClient::checkAbsence(const std::string& rel) const {
    const Result<FileStatus> item = SafeFs::statBeneath(files(), syncRoot(), PathRules::components(rel));
    if (item)
        return Absence::present;
    return item.error() == std::errc::no_such_file_or_directory || item.error() == std::errc::not_a_directory
               ? Absence::absent
               : Absence::unknown;
}

asio::awaitable<void> SyncClient::scanLocalChanges(std::string reason, TaskControl& task) {
    // A folder that vanished or cannot be read says nothing about its files: reporting every known
    // file as deleted would empty the server. Nor does one that came back, or stands in its place.
    // Looked at before the listing, so that a folder replaced while it is listed differs below.
    const std::optional<FolderIdentity> folder = syncFolderIdentity();
    const bool folderReadable = folder && isSyncFolderReadable();
    bool announceUnavailable = false;
    bool isBack = false;
    bool replaced = false;
    {
        std::lock_guard lock(mutex);
        announceUnavailable = !folderReadable && !isSyncFolderUnavailable;
        isBack = folderReadable && isSyncFolderUnavailable;
        if (folderReadable) {
            replaced = isSyncFolderUnavailable || (knownSyncFolder && *knownSyncFolder != *folder);
            knownSyncFolder = folder;
        }
        isSyncFolderUnavailable = !folderReadable;
    }
    if (announceUnavailable) {
        activity.report(SyncFolderMissing{});
        log("Sync folder is missing or unreadable; no deletions are sent until it is back.");
    }
    if (isBack)
        activity.report(SyncFolderBack{});
    // The watcher's stream belongs to the folder it was started on. The new one starts before the
    // listing, so that no change in the folder falls between the two.
    if (replaced)
        startFSEventsWatcher();

    const auto listingBegan = std::chrono::steady_clock::now();
    const Manifest current = buildManifest();
    paceWatcher(std::chrono::steady_clock::now() - listingBegan);
    cleanupInternalCaches(current);

    std::vector<std::string> gone;
    {
        std::lock_guard lock(mutex);
        fileIndex.forEachKnown([&](std::string_view rel, std::int64_t) {
            if (!current.contains(rel))
                gone.emplace_back(rel);
        });
    }

    int deleted = 0;
    std::size_t forgotten = 0;
    const auto forget = [this](const std::string& rel) {
        std::lock_guard lock(mutex);
        fileIndex.forgotten(rel);
    };
    std::vector<std::string> deletions;
    for (const std::string& rel : gone) {
        if (task.isCancelled())
            break;
        if (isCoveredByRecentRemoteDelete(rel)) {
            forget(rel);
            continue;
        }
        // Only what the system plainly reports as not there, in the folder that was listed, is a
        // deletion: a hidden file the listing passes over, or one in a folder that became
        // unreadable, is still there.
        if (!folderReadable || !isSyncFolderReadable() || syncFolderIdentity() != folder ||
            checkAbsence(rel) != Absence::absent)
            continue;
        if (replaced) {
            forget(rel);
            ++forgotten;
            continue;
        }
        deletions.push_back(rel);
    }
    for (const std::string& rel : deletionsNotHeld(std::move(deletions))) {
        if (task.isCancelled())
            break;
        if (co_await sendDelete(rel)) {
            forget(rel);
            ++deleted;
            log("Deleted " + rel);
        }
    }

    if (forgotten > 0)
        log("Sync folder was replaced; " + std::to_string(forgotten) +
            " file(s) missing from it were not deleted on the server.");

    // Counted first, so that the progress says how much is left of the whole pass.
    std::vector<std::string> newer;
    {
        std::lock_guard lock(mutex);
        // Any other time is a change, an older one too: a copy that kept its time, a file moved in
        // from elsewhere. The upload then sends only what holds other content.
        for (const auto& [rel, mtime] : current) {
            const std::optional<std::int64_t> known = fileIndex.knownTime(rel);
            if (!known || !isAtKnownTime(*known, mtime) || editedWhileStopped.contains(rel))
                newer.push_back(rel);
        }
    }
    const PutFiles putFiles = sizesOf(newer);
    std::vector<std::string>().swap(newer);
    UploadBatch uploads(activity, putFiles);

    // A stopped engine starts no further upload; what is left stays unknown for the next run.
    int sent = 0;
    const auto isChanged = [&](const std::string& rel) {
        std::lock_guard lock(mutex);
        const std::optional<std::int64_t> known = fileIndex.knownTime(rel);
        return !known || !isAtKnownTime(*known, current.at(rel)) || editedWhileStopped.contains(rel);
    };
    co_await sendPuts(putFiles, task, PutMode::skipUnchanged, isChanged, [&](const std::string& rel, bool wasSent) {
        uploads.done(rel);
        if (wasSent) {
            std::lock_guard lock(mutex);
            fileIndex.knownAt(rel, current.at(rel));
            ++sent;
        }
    });

    if (sent > 0 || deleted > 0)
        log("Local scan (" + reason + "): " + std::to_string(sent) + " sent, " + std::to_string(deleted) + " deleted.");

    if (task.isCancelled())
        co_return;
    co_await maybeVerifyRecentUploads(task);
    if (sent > 0)
        delayedVerification();
}

void SyncClient::delayedVerification() {
    // Holds the engine only weakly while it waits, so that a dropped engine is not kept alive by it.
    auto wait = [](std::weak_ptr<SyncClient> weak, Duration delay, TaskHandle control) -> asio::awaitable<void> {
        co_await control->sleep(delay);
        if (auto self = weak.lock())
            co_await self->maybeVerifyRecentUploads(*control);
    };
    spawnTask(executor, wait(weak_from_this(), runtime_.timing.delayedVerification, tasks.add()), escapeReporter());
}

void SyncClient::cleanupInternalCaches(const Manifest& currentManifest) {
    std::size_t goneTooLarge = 0;
    {
        std::lock_guard lock(mutex);
        fileIndex.pruned(currentManifest, now());
        goneTooLarge =
            std::erase_if(tooLarge, [&](const auto& entry) { return !currentManifest.contains(entry.first); });
    }
    if (goneTooLarge > 0)
        reportTooLarge();
}

std::vector<std::string> SyncClient::deletionsNotHeld(std::vector<std::string> deletions) {
    std::vector<std::string> free;
    std::size_t held = 0;
    std::size_t heldBefore = 0;
    {
        std::lock_guard lock(mutex);
        heldBefore = heldDeletions.size();
        if (std::exchange(deletionsConfirmed, false)) {
            heldDeletions.clear();
            free = std::move(deletions);
        } else {
            // Held ones that came back are no longer held; the rest stay until the user chooses.
            PathMap<bool> stillHeld;
            for (std::string& rel : deletions) {
                if (heldDeletions.contains(rel))
                    stillHeld.emplace(std::move(rel), true);
                else
                    free.push_back(std::move(rel));
            }
            // A large share of the known files gone at once is more likely a disk that is not
            // mounted, a folder moved away or a script gone wrong than a user's wish.
            const std::size_t known = fileIndex.knownCount();
            if (free.size() > runtime_.timing.massDeletionAbove && 2 * free.size() > known) {
                for (std::string& rel : free)
                    stillHeld.emplace(std::move(rel), true);
                free.clear();
            }
            heldDeletions = std::move(stillHeld);
        }
        held = heldDeletions.size();
    }
    if (held != heldBefore) {
        activity.report(DeletionsHeld{held});
        if (held > heldBefore)
            log("Held back " + std::to_string(held) +
                " deletion(s): that many files are gone from the folder at once. Nothing is deleted on the "
                "server until you choose to delete them everywhere or to bring them back.");
    }
    return free;
}

void SyncClient::resolveHeldDeletions(HeldDeletionChoice choice) {
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex);
        count = heldDeletions.size();
        if (count == 0)
            return;
        if (choice == HeldDeletionChoice::deleteEverywhere) {
            deletionsConfirmed = true;
        } else {
            // Forgotten, the files are missing from the next greeting, and the server sends them.
            for (const auto& [rel, held] : heldDeletions)
                fileIndex.forgotten(rel);
            heldDeletions.clear();
            // Without a connection the next one greets without them anyway.
            reconnectRequested = ws != nullptr;
        }
    }
    if (choice == HeldDeletionChoice::deleteEverywhere) {
        log("Deleting " + std::to_string(count) + " held file(s) everywhere.");
        requestLocalScan("deletions confirmed");
        return;
    }
    activity.report(DeletionsHeld{0});
    log("Bringing back " + std::to_string(count) + " held file(s) from the server.");
    closeSocket();
}

bool SyncClient::isCoveredByRecentRemoteDelete(std::string_view rel) {
    std::lock_guard lock(mutex);
    return fileIndex.coveredByRemoteDelete(rel, now());
}

}  // namespace zarnith
