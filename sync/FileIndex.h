// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "protocol/PathKey.h"
#include "sync/SyncConfig.h"

namespace zarnith {

// What the engine knows of each file, in four views:
//   known time         the modification time last sent or received, or found by the start's reading;
//   known hash         the content hash last sent, received or confirmed by the server;
//   pending            uploads not yet seen in the server's manifest, with the time they were sent at;
//   remote delete      paths the server deleted lately, until the given moment: what the scan finds
//                      missing below them is the server's doing, not the user's.
// Paths compare as a PathMap's keys do, and keep the spelling under which they were first entered.
// Each path is held once for all four views, in one block of text; the entries sit in one flat
// table; a hash is kept as its 32 bytes. Hashes come and go as 64 hexadecimal digits, as the rest
// of the engine spells them; text that is no hash is taken as no hash.
// Not thread-safe: the engine guards it with its lock.
class FileIndex {
public:
    using Hash = std::array<std::uint8_t, 32>;

    // The 32 bytes that 64 hexadecimal digits spell; none for any other text.
    static std::optional<Hash> parseHash(std::string_view hex);
    static std::string hexOf(const Hash& hash);

    // The four views as separate maps, for tests and diagnostics. Hashes are in hexadecimal.
    struct Maps {
        Manifest knownManifest;
        ContentHashes knownContentHashes;
        PathMap<Clock::time_point> recentRemoteDeletes;
        Manifest pendingServerVerify;
    };
    static FileIndex fromMaps(const Maps& maps);
    Maps toMaps() const;

    // The start's reading: the known times and hashes become the folder's, nothing else is known.
    // Pending uploads and remote deletes stay.
    void indexed(const Manifest& times, const ContentHashes& hashes);
    // A file written from the server: known, and no longer waiting for the server to list it.
    void received(std::string_view path, std::int64_t time, std::string_view hash);
    // A file sent to the server: known, and waiting for the server to list it at `time`.
    void uploaded(std::string_view path, std::int64_t time, std::string_view hash);
    // Known at `time` without new content: its hash stays as it was.
    void knownAt(std::string_view path, std::int64_t time);
    // The server's manifest lists the file with this content.
    void confirmed(std::string_view path, std::string_view hash);
    // Nothing is known of the path any more (its remote delete, if any, stays).
    void forgotten(std::string_view path);
    // The same for the path and everything below it. "/" at either end of the path or of a known
    // path counts for nothing here; "\" is no separator.
    void forgottenSameOrBelow(std::string_view path);
    void remotelyDeleted(std::string_view path, Clock::time_point until);

    // Drops the hashes and pending uploads of files not in `present`, and the remote deletes past
    // their moment. Known times stay: a file missing now is reported deleted from them.
    void pruned(const Manifest& present, Clock::time_point now);
    // Whether a remote delete not past its moment covers `path` (same or below, "/" at either end
    // trimmed). Drops those past their moment on the way.
    bool coveredByRemoteDelete(std::string_view path, Clock::time_point now);

    std::optional<std::int64_t> knownTime(std::string_view path) const;
    std::optional<std::string> knownHash(std::string_view path) const;
    bool isPending(std::string_view path) const;
    bool hasPending() const { return pendingCount_ > 0; }
    std::size_t knownCount() const { return knownCount_; }

    // The pending uploads as they stand, for a verification pass to check against the server.
    Manifest verificationSnapshot() const;
    // The end of that pass: the uploads still unconfirmed (`remaining`) stay pending, at their
    // time there; those recorded or sent again while the pass ran (absent from `snapshot`, or at
    // another time there) stay too; every other one is done.
    void mergeVerification(const Manifest& snapshot, const Manifest& remaining);

    // What the index holds for one path, as the engine's state store keeps it.
    struct Row {
        std::optional<std::int64_t> time;
        std::optional<Hash> hash;
        std::optional<std::int64_t> pendingTime;
        std::optional<Clock::time_point> remoteDeleteUntil;
        bool isEmpty() const { return !time && !hash && !pendingTime && !remoteDeleteUntil; }
    };
    Row row(std::string_view path) const;
    // Puts a stored row back as it was.
    void restore(std::string_view path, const Row& row);
    // The paths whose entry changed since the last call, each once, under the spelling the index
    // kept (or, for a freed entry, had); the journal starts empty again.
    std::vector<std::string> takeTouched();
    // Off until turned on: without a store, nothing would ever take the journal.
    void keepJournal(bool on) {
        journaling_ = on;
        touched_.clear();
    }

    // Every known path with its time, in no particular order. `visit` must not change the index.
    void forEachKnown(const std::function<void(std::string_view path, std::int64_t time)>& visit) const;
    Manifest knownManifest() const;

private:
    enum Flag : std::uint8_t { timeKnown = 1, hashKnown = 2, pending = 4, remoteDelete = 8 };
    // One path's entry. Its place in `entries_` never changes while it is in use, so that the
    // lookup table and the remote deletes can name it by number; a free entry has no flags.
    struct Entry {
        std::uint64_t pathOffset = 0;
        std::uint32_t pathLength = 0;
        std::uint8_t flags = 0;
        std::int64_t time = 0;
        std::int64_t pendingTime = 0;
        Hash hash{};
    };
    // An open-addressed slot: the entry's number (or `emptySlot`) and the path's hash.
    struct Slot {
        std::uint32_t entry;
        std::uint32_t hash;
    };
    static constexpr std::uint32_t emptySlot = 0xFFFF'FFFF;

    std::string_view pathOf(const Entry& entry) const { return {paths_.data() + entry.pathOffset, entry.pathLength}; }
    std::optional<std::uint32_t> find(std::string_view path) const;
    // The entry for `path`, made if there is none.
    std::uint32_t entryFor(std::string_view path);
    // Clears `flags` of the entry, and frees it once it holds nothing.
    void clear(std::uint32_t index, std::uint8_t flags);
    // Sets or, for text that is no hash, clears the entry's hash.
    void setHash(Entry& entry, std::string_view hex);
    void expire(Clock::time_point now);
    void grow();
    void compactPaths();

    std::vector<Entry> entries_;
    std::vector<std::uint32_t> freeEntries_;
    std::vector<Slot> slots_;  // a power of two in size, or empty
    std::size_t used_ = 0;     // entries in use
    std::string paths_;        // every path in use, one after another, and freed ones until compacted
    std::size_t freedPathBytes_ = 0;
    std::vector<std::pair<std::uint32_t, Clock::time_point>> remoteDeletes_;
    std::size_t knownCount_ = 0;
    std::size_t pendingCount_ = 0;
    // Changed paths since takeTouched(), so that the state store writes only what changed.
    std::unordered_set<std::string, CanonicalHash, CanonicalEqual> touched_;
    bool journaling_ = false;
};

}  // namespace zarnith
