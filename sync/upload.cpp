// SPDX-License-Identifier: Apache-2.0
#include "sync/SyncClient.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/FileTime.h"
#include "protocol/Messages.h"
#include "protocol/PathUtil.h"
#include "protocol/PathRules.h"
#include "sync/FilePutSource.h"
#include "sync/OpenFiles.h"
#include "sync/ReadError.h"
#include "sync/SafeFs.h"

namespace zarnith {

asio::awaitable<bool> SyncClient::sendPut(std::string rel, TaskControl& task, PutMode mode) {
    if (shouldIgnore(rel))
        co_return false;
    auto socket = currentSocket();
    if (!socket)
        co_return false;
    const auto url = PathUtil::safeFileURL(syncRoot(), rel);
    if (!url) {
        log("Send failed for " + rel + ": " + describe(url.error()));
        co_return false;
    }
    // Only a regular file reached without passing through a link: a request must not carry
    // anything from outside the sync folder to the server.
    const auto item = SafeFs::statBeneath(files(), syncRoot(), PathRules::components(rel));
    if (!item && (item.error() == std::errc::no_such_file_or_directory || item.error() == std::errc::not_a_directory))
        co_return false;
    if (item && !item->isFile()) {
        log("Send failed for " + rel + ": " + describe(ReadError::notRegularFile));
        co_return false;
    }
    if (!item) {
        log("Send failed for " + rel + ": " + describe(item.error()));
        co_return false;
    }
    // Said before anything is read: no peer could take it, and sending it would only end the
    // connection, again at every resend.
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(item->size, 0));
    if (!fitsInOneMessage(rel, size, FileTime::nanoseconds(item->modified)))
        co_return false;

    std::int64_t mtime = 0;
    std::string hash;
    std::error_code failure;
    if (size < runtime_.timing.streamedPutFrom) {
        auto read = co_await readStableFile(rel, task);
        // A read cut short by a stop is no failure of the file.
        if (!read && task.isCancelled())
            co_return false;
        if (!read) {
            log("Send failed for " + rel + ": " + describe(read.error()));
            co_return false;
        }
        if (!fitsInOneMessage(rel, read->content.bytes.size(), read->mtime))
            co_return false;
        mtime = read->mtime;
        hash = read->content.hash;
        if (mode == PutMode::skipUnchanged) {
            std::lock_guard lock(mutex);
            if (fileIndex.knownHash(rel) == hash) {
                fileIndex.knownAt(rel, mtime);
                editedWhileStopped.erase(rel);
                co_return true;
            }
        }
        auto message =
            Messages::put(rel, mtime, hash, std::make_shared<const std::string>(std::move(read->content.bytes)));
        failure = co_await socket->sendText(std::move(message));
    } else {
        // Read from the file as it goes out, never held whole. Content that only its hash can show
        // unchanged is hashed in a pass of its own first.
        bool hashFirst = false;
        if (mode == PutMode::skipUnchanged) {
            std::lock_guard lock(mutex);
            hashFirst = fileIndex.knownHash(rel).has_value();
        }
        auto settled = co_await openSettledFile(rel, hashFirst, task);
        if (!settled && task.isCancelled())
            co_return false;
        if (!settled) {
            log("Send failed for " + rel + ": " + describe(settled.error()));
            co_return false;
        }
        mtime = settled->mtime;
        if (!fitsInOneMessage(rel, static_cast<std::uint64_t>(std::max<std::int64_t>(settled->stamp.size, 0)), mtime))
            co_return false;
        if (settled->hash) {
            std::lock_guard lock(mutex);
            if (fileIndex.knownHash(rel) == *settled->hash) {
                fileIndex.knownAt(rel, mtime);
                editedWhileStopped.erase(rel);
                co_return true;
            }
        }
        auto source = std::make_shared<FilePutSource>(sharedFiles(), std::move(settled->root), std::move(settled->file),
                                                      rel, mtime, settled->stamp);
        // A file that changed under the read ends the connection here, mid-message; it stays
        // unsent, so the next scan or the server's request after the greeting reads it again.
        failure = co_await socket->sendText(source);
        hash = source->hash();
    }
    if (failure) {
        log("Send failed for " + rel + ": " + failure.message());
        co_return false;
    }
    {
        std::lock_guard lock(mutex);
        // Known as sent, whoever asked for it: a file sent in answer to the server's request is no
        // unsent change when the server's answer (the winner of a conflict) comes back.
        fileIndex.uploaded(rel, mtime, hash);
        editedWhileStopped.erase(rel);
        lastUploadAt = now();
    }
    noteChange();
    log("Sent " + rel);
    co_return true;
}

asio::awaitable<void> SyncClient::sendPuts(const PutFiles& putFiles, TaskControl& task, PutMode mode,
                                           const std::function<bool(const std::string&)>& wanted,
                                           const std::function<void(const std::string&, bool sent)>& done) {
    const SyncTiming& timing = runtime_.timing;
    // A file in flight holds up to three descriptors; the rest of the process keeps room for its own.
    const std::size_t openable = openFileLimit();
    const std::size_t descriptorRoom = openable > 512 ? (openable - 256) / 3 : 64;
    const std::size_t mostFiles = std::clamp<std::size_t>(timing.uploadsInFlight, 1, descriptorRoom);
    // Each file in flight reports its end here; room for every one of them, so no report waits.
    using Finished = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, bool)>;
    const auto finished = std::make_shared<Finished>(executor, mostFiles);
    // A streamed file holds a piece at a time, not its size.
    const auto heldBytes = [&](std::size_t index) { return std::min(putFiles[index].second, timing.streamedPutFrom); };
    std::size_t filesInFlight = 0;
    std::uint64_t bytesInFlight = 0;
    const auto settleOne = [&]() -> asio::awaitable<void> {
        auto [error, index, sent] = co_await finished->async_receive(asio::as_tuple(asio::use_awaitable));
        --filesInFlight;
        bytesInFlight -= heldBytes(index);
        done(putFiles[index].first, !error && sent);
    };
    for (std::size_t index = 0; index < putFiles.size(); ++index) {
        if (task.isCancelled())
            break;
        const std::uint64_t bytes = heldBytes(index);
        while (filesInFlight > 0 && (filesInFlight >= mostFiles || bytesInFlight + bytes > timing.uploadBytesInFlight))
            co_await settleOne();
        if (task.isCancelled())
            break;
        const std::string& rel = putFiles[index].first;
        if (!wanted(rel)) {
            done(rel, false);
            continue;
        }
        ++filesInFlight;
        bytesInFlight += bytes;
        // Every file reports its end, even one whose upload ended in an exception (a bug, reported
        // as such), so that the wait below always ends; the task and engine outlive it for that.
        // Posted, so that each starts on a thread of its own and none delays the next.
        asio::post(executor, [this, &task, mode, rel, index, finished, escaped = escapeReporter()] {
            asio::co_spawn(
                executor, sendPut(rel, task, mode), [finished, index, escaped](std::exception_ptr thrown, bool sent) {
                    if (thrown)
                        escaped(thrown);
                    finished->async_send(boost::system::error_code(), index, sent && !thrown, asio::detached);
                });
        });
    }
    while (filesInFlight > 0)
        co_await settleOne();
}

bool SyncClient::fitsInOneMessage(const std::string& rel, std::uint64_t size, std::int64_t mtime) {
    const std::uint64_t largest = Messages::largestPutContent(rel, mtime, runtime_.timing.maxIncomingMessage);
    if (size <= largest) {
        forgetTooLarge(rel);
        return true;
    }
    bool isNew = false;
    {
        std::lock_guard lock(mutex);
        const auto [entry, added] = tooLarge.try_emplace(rel, TooLarge{size, mtime});
        isNew = added || entry->second.size != size || entry->second.mtime != mtime;
        entry->second = {size, mtime};
    }
    if (isNew) {
        log("Too large to sync: " + rel + " (" + std::to_string(size) +
            " bytes; the largest file that fits at this path is " + std::to_string(largest) + " bytes).");
        reportTooLarge();
    }
    return false;
}

void SyncClient::forgetTooLarge(const std::string& rel) {
    {
        std::lock_guard lock(mutex);
        if (tooLarge.erase(rel) == 0)
            return;
    }
    reportTooLarge();
}

void SyncClient::reportTooLarge() {
    std::lock_guard order(tooLargeReports);
    FilesTooLarge report;
    {
        std::lock_guard lock(mutex);
        tooLargeChanged = true;
        report.count = tooLarge.size();
        if (!tooLarge.empty()) {
            report.path = tooLarge.begin()->first;
            report.largest = Messages::largestPutContent(report.path, tooLarge.begin()->second.mtime,
                                                         runtime_.timing.maxIncomingMessage);
        }
    }
    activity.report(report);
}

asio::awaitable<bool> SyncClient::sendDelete(std::string rel) {
    if (shouldIgnore(rel))
        co_return false;
    auto socket = currentSocket();
    if (!socket)
        co_return false;
    // Never dated before the version it deletes: a device whose clock runs slow must still win
    // over the file it last saw.
    std::int64_t deleteNs = Messages::nanosecondsSince1970(now());
    {
        std::lock_guard lock(mutex);
        if (const std::optional<std::int64_t> known = fileIndex.knownTime(rel))
            deleteNs = std::max(deleteNs, FileTime::momentAfter(*known));
    }
    std::string message = Messages::deletion(rel, deleteNs);
    if (const std::error_code failure = co_await socket->sendText(std::move(message))) {
        log("Delete send failed " + rel + ": " + failure.message());
        co_return false;
    }
    noteChange();
    co_return true;
}

}  // namespace zarnith
