#include "sync/SyncClient.h"

#include "protocol/Messages.h"
#include "protocol/PathUtil.h"
#include "protocol/PathRules.h"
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
    auto read = co_await readStableFile(rel, task);
    // A read cut short by a stop is no failure of the file.
    if (!read && task.isCancelled())
        co_return false;
    if (!read) {
        log("Send failed for " + rel + ": " + describe(read.error()));
        co_return false;
    }
    const std::int64_t mtime = read->mtime;
    const std::string hash = read->content.hash;
    if (mode == PutMode::skipUnchanged) {
        std::lock_guard lock(mutex);
        if (fileIndex.knownHash(rel) == hash) {
            fileIndex.knownAt(rel, mtime);
            co_return true;
        }
    }

    auto message = Messages::put(rel, mtime, hash, std::make_shared<const std::string>(std::move(read->content.bytes)));
    if (const std::error_code failure = co_await socket->sendText(std::move(message))) {
        log("Send failed for " + rel + ": " + failure.message());
        co_return false;
    }
    {
        std::lock_guard lock(mutex);
        // Known as sent, whoever asked for it: a file sent in answer to the server's request is no
        // unsent change when the server's answer (the winner of a conflict) comes back.
        fileIndex.uploaded(rel, mtime, hash);
        lastUploadAt = now();
    }
    noteChange();
    log("Sent " + rel);
    co_return true;
}

asio::awaitable<bool> SyncClient::sendDelete(std::string rel) {
    if (shouldIgnore(rel))
        co_return false;
    auto socket = currentSocket();
    if (!socket)
        co_return false;
    std::string message = Messages::deletion(rel, Messages::nanosecondsSince1970(now()));
    if (const std::error_code failure = co_await socket->sendText(std::move(message))) {
        log("Delete send failed " + rel + ": " + failure.message());
        co_return false;
    }
    noteChange();
    co_return true;
}

}  // namespace zarnith
