// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "protocol/Result.h"

namespace zarnith::server {

// Why a store refused a request or cannot serve it. The system's and the database's own codes
// come through beside these, unchanged.
enum class StoreError {
    badHash = 1,      // a content name or token digest that is not 64 lowercase hex digits
    contentMismatch,  // a change whose bytes do not hash or measure to what its entry says
    badChange,        // a change that cannot be recorded as given (no path, a deletion with content)
    contentMissing,   // a content the store does not hold
    corrupt,          // the store holds something it never writes
    newerStore,       // the store was laid out by a newer server
    olderStore,       // the store's layout is older than this server's and needs `migrate`
    notPrivate,       // other users may read the store's files, and this user cannot change that
};

// Inline so that every back-end shares it without owning it.
inline const std::error_category& storeErrorCategory() {
    class Category final : public std::error_category {
    public:
        const char* name() const noexcept override { return "zarnith.store"; }
        std::string message(int value) const override {
            switch (static_cast<StoreError>(value)) {
            case StoreError::badHash: return "not a SHA-256 in 64 lowercase hex digits";
            case StoreError::contentMismatch: return "the content does not match its hash or size";
            case StoreError::badChange: return "a change that cannot be recorded as given";
            case StoreError::contentMissing: return "the store does not hold this content";
            case StoreError::corrupt: return "the store holds a record it cannot read";
            case StoreError::newerStore: return "the store was made by a newer server";
            case StoreError::olderStore:
                return "the store's layout is older than this server's; run zarnith-server migrate";
            case StoreError::notPrivate:
                return "other users may read it, and only its owner can make it private (chmod go-rwx)";
            }
            return "store error " + std::to_string(value);
        }
    };
    static const Category category;
    return category;
}
inline std::error_code make_error_code(StoreError e) { return {static_cast<int>(e), storeErrorCategory()}; }

// What a space holds at one path: a live file, or the deletion that ended it.
struct Entry {
    enum class Kind { file, deletion };
    Kind kind = Kind::file;
    std::string path;           // the key: the NFC form of the path as devices sent it
    std::int64_t timeNs = 0;    // a file's mtime_ns, or a deletion's delete_ns
    std::string hash;           // a file's SHA-256, lowercase hex; empty for a deletion
    std::uint64_t size = 0;     // a file's size in bytes
    std::string device;         // the name of the device that sent it ("" when restored by hand)
    std::int64_t sequence = 0;  // the store's change counter when it was recorded
    bool operator==(const Entry&) const = default;
};

// A content that stopped being current: replaced by a newer file, or deleted.
struct Version {
    std::string path;
    std::int64_t mtimeNs = 0;
    std::string hash;
    std::uint64_t size = 0;
    std::string device;
    std::int64_t replacedNs = 0;  // wall-clock time when it stopped being current
};

// A content on its way into a store, from where the store's stage() put it. Written by one
// thread; once written and sealed, read from any.
class StagedContent {
public:
    virtual ~StagedContent() = default;
    virtual std::error_code append(std::string_view bytes) = 0;
    virtual std::uint64_t size() const = 0;
    // Fills `into` from `offset`; fewer bytes only at the end.
    virtual Result<std::size_t> readAt(std::uint64_t offset, std::span<char> into) const = 0;

    // The SHA-256 of exactly the bytes written, once the writer has vouched for it; empty before.
    const std::string& hash() const { return hash_; }
    void seal(std::string hash) { hash_ = std::move(hash); }

private:
    std::string hash_;
};

struct TokenRecord {
    std::string name;
    std::string space;
};

// A change a device sent, as the store is asked to record it. The hash of a file has been
// checked against its bytes before it gets here.
struct Change {
    std::string space;
    Entry entry;  // entry.sequence is ignored; the store assigns it
    // A file's content is named by entry.hash. Its source, when the store may not hold it yet:
    // its bytes, or a content staged by this store (hash() sealed); neither for a content the
    // store holds (a restore, a re-timed winner: the store copies nothing) and for a deletion.
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<const StagedContent> staged;
    // The device named this path at a time the space never held, and that time loses: an edit
    // made offline. Losing is then a conflict rather than staleness.
    bool editedOffline = false;
};

// How a change fared. Rules::decide makes the decision; every back-end applies it inside the
// transaction that reads the current entry, so concurrent writers agree on one winner.
enum class Outcome {
    accepted,   // recorded: forward it to the space's other devices
    stale,      // older than what the space holds: send the space's current entry back
    unchanged,  // the space already holds exactly this
    conflict,   // both must be kept: record the change under a conflict name, keep the current
};

struct ChangeResult {
    Outcome outcome = Outcome::unchanged;
    std::optional<Entry> current;  // what the space holds at the path after the change
};

// A stored content read a piece at a time, so that no more than a piece of it is in memory.
// Used by one thread at a time; it needs nothing of its store to be destroyed.
class ContentReader {
public:
    virtual ~ContentReader() = default;
    virtual std::uint64_t size() const = 0;
    // Replaces `piece` with the next bytes, or with nothing once all `size()` have been read. A
    // content that turns out shorter than its size is StoreError::contentMissing.
    virtual std::error_code next(std::string& piece) = 0;
};

// What a back-end that learns of commits as they happen, its own and other processes', tells its
// server. Called on a thread of the back-end's; never after the store is destroyed.
struct StoreSignals {
    std::function<void()> changed;                     // ask changesSince() now rather than at the next poll
    std::function<void(bool reachable)> reachability;  // the store was lost, or is back
};

// Where a server keeps tokens, files, deletions, versions and contents. Whole operations, each
// one transaction; every back-end is safe to call from several threads.
class Store {
public:
    virtual ~Store() = default;

    // --- Tokens: only digests are stored (Tokens::digest) ---
    // Fails with std::errc::file_exists when the name is taken.
    virtual std::error_code addToken(const std::string& name, const std::string& space, const std::string& digest) = 0;
    virtual Result<std::vector<TokenRecord>> listTokens() = 0;
    // False when no token has that name.
    virtual Result<bool> revokeToken(const std::string& name) = 0;
    // The token whose digest equals `digest` (compared in constant time), if any.
    virtual Result<std::optional<TokenRecord>> findToken(const std::string& digest) = 0;

    // --- Files ---
    // Records each change whose outcome is `accepted`, in order, in one transaction. A file's
    // content is durable before the record naming it commits; a replaced or deleted file becomes
    // a Version. An accepted change without a source names a content the store holds or an
    // earlier change of the batch brings; otherwise the batch is refused (StoreError::contentMissing). Results are in
    // the order of `changes`. A change whose bytes do not match its entry, or whose hash is no SHA-256, is a bug
    // upstream: the whole batch is refused (StoreError) and nothing of it is recorded.
    virtual Result<std::vector<ChangeResult>> apply(std::span<const Change> changes) = 0;
    // Every entry of the space: live files and deletions.
    virtual Result<std::vector<Entry>> entries(const std::string& space) = 0;
    virtual Result<std::optional<Entry>> entry(const std::string& space, const std::string& path) = 0;
    // Whether the space ever held a file at `path` with this time (current or as a version).
    virtual Result<bool> heldTime(const std::string& space, const std::string& path, std::int64_t mtimeNs) = 0;
    // The whole of a stored content, read through openContent(): for tools and tests, never for a
    // file on its way to a device.
    Result<std::shared_ptr<const std::string>> content(const std::string& hash) {
        Result<std::unique_ptr<ContentReader>> reader = openContent(hash);
        if (!reader)
            return reader.error();
        auto bytes = std::make_shared<std::string>();
        bytes->reserve(static_cast<std::size_t>((*reader)->size()));
        for (std::string piece; bytes->size() < (*reader)->size(); bytes->append(piece)) {
            if (const std::error_code error = (*reader)->next(piece))
                return error;
            if (piece.empty())
                return make_error_code(StoreError::contentMissing);
        }
        return std::shared_ptr<const std::string>(std::move(bytes));
    }
    // A stored content a piece at a time; StoreError::contentMissing when the store does not hold
    // it. Unlike the rest, quick enough for the I/O thread: it opens a file, or asks a connection
    // of its own that no batch holds up.
    virtual Result<std::unique_ptr<ContentReader>> openContent(const std::string& hash) = 0;
    // An empty staged content on its way in, in the place apply() takes it from. Safe from any
    // thread; touches no record.
    virtual Result<std::unique_ptr<StagedContent>> stage() = 0;
    // Entries recorded after `sequence`, in order, across all spaces: how a server learns of
    // changes that another process (a restore, another instance) made. A path changed twice
    // since then appears once, in its latest state.
    virtual Result<std::vector<std::pair<std::string, Entry>>> changesSince(std::int64_t sequence) = 0;
    virtual Result<std::int64_t> lastSequence() = 0;

    // --- Versions ---
    virtual Result<std::vector<Version>> versions(const std::string& space, const std::string& path) = 0;
    // Drops versions replaced before `cutoffNs` and every content that no record names any more.
    virtual std::error_code collect(std::int64_t cutoffNs) = 0;

    // --- Watching ---
    // Starts telling `signals` of commits and of the store's reachability. A back-end that
    // cannot is polled through changesSince() instead, and this does nothing.
    virtual void watch(StoreSignals signals) { (void)signals; }
};

}  // namespace zarnith::server

template <>
struct std::is_error_code_enum<zarnith::server::StoreError> : std::true_type {};
