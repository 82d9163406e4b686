// SPDX-License-Identifier: Apache-2.0
#include "server/StoredPut.h"

#include "protocol/Base64.h"
#include "protocol/Messages.h"
#include "server/ServerLog.h"

namespace zarnith::server {
namespace {

class StoredPut final : public MessageSource {
public:
    StoredPut(Store& store, Entry entry, std::string device)
        : store_(store), entry_(std::move(entry)), device_(std::move(device)) {}

    Result<bool> next(std::string& piece) override {
        piece.clear();
        if (!reader_) {
            auto opened = store_.openContent(entry_.hash);
            if (!opened)
                return fail(opened.error());
            if ((*opened)->size() != entry_.size)
                return fail(StoreError::contentMismatch);
            reader_ = std::move(*opened);
            piece = Messages::putHead(entry_.path, entry_.timeNs, entry_.hash);
            // The head goes out alone, once the content is open and of the right size: a content
            // that cannot be opened gives up before the message has begun.
            if (entry_.size > 0)
                return true;
        }
        if (sent_ < entry_.size) {
            if (const std::error_code error = reader_->next(bytes_))
                return fail(error);
            if (bytes_.empty())
                return fail(StoreError::contentMissing);
            sent_ += bytes_.size();
            piece.reserve(piece.size() + Base64::encodedSize(bytes_.size() + carry_.size()) + Messages::putTail.size());
            encode(piece);
        }
        if (sent_ < entry_.size)
            return true;
        // What is left is less than a group: the padding goes with it.
        Base64::appendEncoded(piece, carry_);
        piece += Messages::putTail;
        reader_.reset();
        std::string().swap(bytes_);
        return false;
    }

private:
    // Encodes whole 3-byte groups only, so that no padding falls inside the data; a piece that
    // is no multiple of 3 leaves its last bytes for the next.
    void encode(std::string& piece) {
        std::string_view bytes = bytes_;
        if (!carry_.empty()) {
            const std::size_t take = std::min(bytes.size(), 3 - carry_.size());
            carry_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (carry_.size() < 3)
                return;
            Base64::appendEncoded(piece, carry_);
            carry_.clear();
        }
        const std::size_t whole = bytes.size() - bytes.size() % 3;
        Base64::appendEncoded(piece, bytes.substr(0, whole));
        carry_.assign(bytes.substr(whole));
    }

    Result<bool> fail(std::error_code error) {
        ServerLog::event(
            "store-error",
            {{"during", "forwarding"}, {"device", device_}, {"path", entry_.path}, {"error", error.message()}});
        reader_.reset();
        return error;
    }

    Store& store_;
    const Entry entry_;
    const std::string device_;
    std::unique_ptr<ContentReader> reader_;
    std::string bytes_;
    std::string carry_;
    std::uint64_t sent_ = 0;
};

}  // namespace

std::shared_ptr<MessageSource> storedPut(Store& store, const Entry& entry, std::string device) {
    return std::make_shared<StoredPut>(store, entry, std::move(device));
}

std::uint64_t storedPutCost(const Entry& entry, const std::string& device) {
    // The source and its entry, the queue's slot and the shared pointer's block.
    constexpr std::uint64_t overhead = sizeof(Entry) + 256;
    return overhead + entry.path.size() + entry.hash.size() + entry.device.size() + device.size();
}

std::uint64_t largestFileFor(const Entry& entry, std::uint64_t maxMessage) {
    const std::uint64_t frame = Messages::putSize(entry.path, entry.timeNs, entry.hash, 0);
    if (frame >= maxMessage)
        return 0;
    return (maxMessage - frame) / 4 * 3;
}

}  // namespace zarnith::server
