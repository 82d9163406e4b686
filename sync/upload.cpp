#include "sync/SyncClient.h"

#include <sys/stat.h>

#include <algorithm>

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

// A put as the writer takes it: the head, the file's base64 a piece at a time, then the end.
class PutMessage final : public MessageSource {
public:
    PutMessage(std::string head, std::string bytes) : head_(std::move(head)), bytes_(std::move(bytes)) {}

    bool next(std::string& piece) override {
        piece.clear();
        if (offset_ == 0) {
            piece.reserve(head_.size() + Base64::encodedSize(std::min(bytesPerPiece, bytes_.size())) + 2);
            piece += head_;
        }
        const std::size_t take = std::min(bytesPerPiece, bytes_.size() - offset_);
        Base64::appendEncoded(piece, std::string_view(bytes_).substr(offset_, take));
        offset_ += take;
        if (offset_ < bytes_.size())
            return true;
        piece += "\"}";
        std::string().swap(bytes_);
        return false;
    }

private:
    // A whole number of 3-byte groups, so that no piece but the last carries padding; small
    // enough that a piece stays in the cache on its way to the socket.
    static constexpr std::size_t bytesPerPiece = 3 * 128 * 1024;
    std::string head_;
    std::string bytes_;
    std::size_t offset_ = 0;
};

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
    auto content = co_await readStableFile(*url, task);
    if (!content) {
        log("Send failed for " + rel + ": " + describe(content.error()));
        co_return false;
    }
    const std::int64_t mtime = mtimeNs(*url);
    const std::string hash = content->hash;
    if (mode == PutMode::skipUnchanged) {
        std::lock_guard lock(mutex);
        auto known = knownContentHashes.find(rel);
        if (known != knownContentHashes.end() && known->second == hash) {
            knownManifest[rel] = mtime;
            co_return true;
        }
    }

    // Written by hand rather than through a JSON document, and encoded piece by piece as it goes
    // out, so that the file's content is held once, as bytes.
    auto message = std::make_shared<PutMessage>(R"({"type":"put","path":)" + jsonString(rel) + R"(,"mtime_ns":)" +
                                                    std::to_string(mtime) + R"(,"hash":")" + hash + R"(","data":")",
                                                std::move(content->bytes));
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
