// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace zarnith {
struct FileStatus;
}

namespace zarnith {

// Content hashes kept across runs, so that a start re-reads only what changed since the last one.
//
// An entry answers only while the file's device, inode, size, modification time and change time
// are all exactly as they were when its bytes were hashed. The change time moves on every write and
// cannot be set back, so new content under an old modification time, a file replaced by another of
// the same size and time, or a reused inode all miss. The cache is only a speed-up: a file that is
// missing, unreadable, corrupt, of another layout or made for another sync folder is started afresh,
// and every failure leaves the engine hashing as if there were no cache.
class HashCache {
public:
    // What identifies one state of a file's content.
    struct Stamp {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;
        static Stamp of(const FileStatus& status);
        static Stamp of(std::uint64_t device, std::uint64_t inode, std::int64_t size, const struct timespec& modified,
                        const struct timespec& changed);
        bool operator==(const Stamp&) const = default;
    };

    // The sync folder the entries belong to: its path and the identity of the folder at that path.
    struct Folder {
        std::string path;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };

    // Nanoseconds since 1970 by the wall clock; tests move it.
    using Now = std::function<std::int64_t()>;

    // The cache in `file` for `folder`. Always gives a cache: one that cannot be opened or repaired
    // answers nothing and keeps nothing, and says why in `problem()`.
    static std::unique_ptr<HashCache> open(const std::filesystem::path& file, const Folder& folder, Now now = {});
    ~HashCache();
    HashCache(const HashCache&) = delete;
    HashCache& operator=(const HashCache&) = delete;

    // The hash (64 lowercase hexadecimal digits) recorded for `rel` in exactly this state.
    std::optional<std::string> find(std::string_view rel, const Stamp& stamp);

    // Whether a stamp taken right after a read may be kept. File times come from a coarse clock, so
    // a write in the same tick as the read would leave every part of the stamp as it was: only a
    // change time well before the read is trusted.
    static constexpr std::int64_t settledNs = 2'000'000'000;
    bool isSettled(const Stamp& stamp) const { return stamp.changedNs < now_() - settledNs; }

    // Records that the content of `rel` in state `stamp` hashed to `hash`, if the stamp, taken
    // right after the read, is settled.
    void remember(std::string_view rel, const Stamp& stamp, std::string_view hash);

    // Records many at once, in one transaction, and drops every entry whose path is not among them:
    // what a full indexing of the folder knows. Each stamp must have been settled when it was taken.
    struct Record {
        std::string rel;
        Stamp stamp;
        std::string hash;
    };
    void replaceAll(const std::vector<Record>& records);

    // Why the cache is not in use; empty while it is.
    std::string problem() const;

private:
    explicit HashCache(Now now);
    std::string openOrRepair(const std::filesystem::path& file, const Folder& folder);
    void disable(std::string why);

    const Now now_;
    mutable std::mutex mutex_;
    struct Database;
    std::unique_ptr<Database> db_;
    // Every entry, read once at open: a start looks up each file of the folder.
    struct Entry {
        Stamp stamp;
        std::string hash;
    };
    std::unordered_map<std::string, Entry> entries_;
    std::string problem_;
};

}  // namespace zarnith
