#include "sync/SyncClient.h"

#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "sync/Base64.h"
#include "sync/PathUtil.h"
#include "sync/SafeFs.h"

namespace zarnith {
namespace {

std::int64_t nanosecondsSince1970(Clock::time_point when) {
    const double seconds = std::chrono::duration<double>(when.time_since_epoch()).count();
    return static_cast<std::int64_t>(seconds * 1e9);
}

std::string jsonString(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

}  // namespace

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
    const auto item = SafeFs::statBeneath(syncRoot(), SafeFs::components(rel));
    if (!item || !S_ISREG(item->st_mode))
        co_return false;
    auto bytes = co_await readStableFile(*url, task);
    if (!bytes) {
        log("Send failed for " + rel + ": " + describe(bytes.error()));
        co_return false;
    }
    const std::int64_t mtime = mtimeNs(*url);
    const std::string hash = sha256Hex(*bytes);
    if (mode == PutMode::skipUnchanged) {
        std::lock_guard lock(mutex);
        auto known = knownContentHashes.find(rel);
        if (known != knownContentHashes.end() && known->second == hash) {
            knownManifest[rel] = mtime;
            co_return true;
        }
    }

    // Written by hand rather than through a JSON document so that the file's content exists once
    // as bytes and once as base64 text, never more.
    const std::string head = R"({"type":"put","path":)" + jsonString(rel) + R"(,"mtime_ns":)" + std::to_string(mtime) +
                             R"(,"hash":")" + hash + R"(","data":")";
    std::string message;
    message.reserve(head.size() + Base64::encodedSize(bytes->size()) + 2);
    message += head;
    Base64::appendEncoded(message, *bytes);
    std::string().swap(*bytes);
    message += "\"}";

    if (const std::error_code failure = co_await socket->sendText(std::move(message))) {
        log("Send failed for " + rel + ": " + failure.message());
        co_return false;
    }
    {
        std::lock_guard lock(mutex);
        knownContentHashes[rel] = hash;
        pendingServerVerify[rel] = mtime;
        lastUploadAt = now();
    }
    log("Sent " + rel);
    co_return true;
}

asio::awaitable<bool> SyncClient::sendDelete(std::string rel) {
    if (shouldIgnore(rel))
        co_return false;
    auto socket = currentSocket();
    if (!socket)
        co_return false;
    const std::string when = std::to_string(nanosecondsSince1970(now()));
    std::string message =
        R"({"type":"delete","path":)" + jsonString(rel) + R"(,"delete_ns":)" + when + R"(,"mtime_ns":)" + when + "}";
    if (const std::error_code failure = co_await socket->sendText(std::move(message))) {
        log("Delete send failed " + rel + ": " + failure.message());
        co_return false;
    }
    co_return true;
}

}  // namespace zarnith
