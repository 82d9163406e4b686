// SPDX-License-Identifier: Apache-2.0
#include "sync/FileIndex.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace zarnith {
namespace {

// Indexed by one four-bit value, 0 to 15, to give its digit, so hexOf always writes lowercase even
// though parseHash also reads uppercase.
constexpr char hexDigits[] = "0123456789abcdef";

// The value 0 to 15 of one hexadecimal digit in either case, or -1 for any other character, which
// parseHash takes to mean the text is no hash.
int hexValue(char digit) {
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1;
}

// CanonicalHash cut to 32 bits, so paths that compare equal canonically land in the same home
// slot; slots keep this value so that grow and clear never hash the path text again.
std::uint32_t hashOf(std::string_view path) { return static_cast<std::uint32_t>(CanonicalHash{}(path)); }

// Freed path text is given back once it outweighs what is in use, and is worth a copy.
constexpr std::size_t compactionFloor = 64 * 1024;

}  // namespace

// Needs exactly 64 digits; each byte comes from two digits, high one first, so "a3" gives 10 << 4
// | 3 = 163, and any digit outside 0-9, a-f or A-F makes the whole text no hash.
std::optional<FileIndex::Hash> FileIndex::parseHash(std::string_view hex) {
    Hash hash;
    if (hex.size() != 2 * hash.size())
        return std::nullopt;
    for (std::size_t i = 0; i < hash.size(); ++i) {
        const int high = hexValue(hex[2 * i]);
        const int low = hexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        hash[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return hash;
}

// Every position is overwritten, two digits per byte, so the '0' fill only sets the length.
std::string FileIndex::hexOf(const Hash& hash) {
    std::string hex(2 * hash.size(), '0');
    for (std::size_t i = 0; i < hash.size(); ++i) {
        hex[2 * i] = hexDigits[hash[i] >> 4];
        hex[2 * i + 1] = hexDigits[hash[i] & 0xF];
    }
    return hex;
}

// Times go in before hashes, and pending is set on the entry directly rather than through
// uploaded(), which would also overwrite the known time and hash; a path already pending is
// counted only once.
FileIndex FileIndex::fromMaps(const Maps& maps) {
    FileIndex index;
    for (const auto& [path, time] : maps.knownManifest)
        index.knownAt(path, time);
    for (const auto& [path, hash] : maps.knownContentHashes)
        index.confirmed(path, hash);
    for (const auto& [path, time] : maps.pendingServerVerify) {
        Entry& entry = index.entries_[index.entryFor(path)];
        index.pendingCount_ += (entry.flags & pending) ? 0 : 1;
        entry.flags |= pending;
        entry.pendingTime = time;
    }
    for (const auto& [path, until] : maps.recentRemoteDeletes)
        index.remotelyDeleted(path, until);
    return index;
}

// An entry keeps only the remoteDelete flag, so the moments come from remoteDeletes_ and not from
// the loop over entries.
FileIndex::Maps FileIndex::toMaps() const {
    Maps maps;
    for (const Entry& entry : entries_) {
        const std::string path(pathOf(entry));
        if (entry.flags & timeKnown)
            maps.knownManifest.emplace(path, entry.time);
        if (entry.flags & hashKnown)
            maps.knownContentHashes.emplace(path, hexOf(entry.hash));
        if (entry.flags & pending)
            maps.pendingServerVerify.emplace(path, entry.pendingTime);
    }
    for (const auto& [index, until] : remoteDeletes_)
        maps.recentRemoteDeletes.emplace(std::string(pathOf(entries_[index])), until);
    return maps;
}

// Every entry first loses its time and hash; one left holding only a pending upload or a remote
// delete survives, and one left holding nothing is freed.
void FileIndex::indexed(const Manifest& times, const ContentHashes& hashes) {
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].flags & (timeKnown | hashKnown))
            clear(i, timeKnown | hashKnown);
    }
    // Each table grown once to its size, rather than copied at every doubling: the copies left
    // behind would stay as holes in the heap for as long as the index lives.
    std::size_t pathBytes = paths_.size();
    for (const auto& entry : times)
        pathBytes += entry.first.size();
    paths_.reserve(pathBytes);
    entries_.reserve(used_ + times.size());
    // Grows for the case where every path in `times` is new: with 10 used and 20 times, 120 > 48
    // grows 16 to 32 slots, 120 > 96 grows to 64, and 120 <= 192 stops.
    while (4 * (used_ + times.size()) > 3 * slots_.size())
        grow();
    for (const auto& [path, time] : times)
        knownAt(path, time);
    for (const auto& [path, hash] : hashes)
        confirmed(path, hash);
}

// The time is set before pending is cleared, so the entry still holds timeKnown and is never freed
// here; hash text that is no hash clears the known hash.
void FileIndex::received(std::string_view path, std::int64_t time, std::string_view hash) {
    const std::uint32_t index = entryFor(path);
    Entry& entry = entries_[index];
    knownCount_ += (entry.flags & timeKnown) ? 0 : 1;
    entry.flags |= timeKnown;
    entry.time = time;
    setHash(entry, hash);
    clear(index, pending);
}

// The pending time equals the sent time; mergeVerification later compares it with the snapshot's
// time to tell a new send from the one being checked.
void FileIndex::uploaded(std::string_view path, std::int64_t time, std::string_view hash) {
    Entry& entry = entries_[entryFor(path)];
    knownCount_ += (entry.flags & timeKnown) ? 0 : 1;
    pendingCount_ += (entry.flags & pending) ? 0 : 1;
    entry.flags |= timeKnown | pending;
    entry.time = time;
    entry.pendingTime = time;
    setHash(entry, hash);
}

void FileIndex::knownAt(std::string_view path, std::int64_t time) {
    Entry& entry = entries_[entryFor(path)];
    knownCount_ += (entry.flags & timeKnown) ? 0 : 1;
    entry.flags |= timeKnown;
    entry.time = time;
}

// entryFor makes an entry even when the text is no hash; if that leaves it with no flags, clear
// with no flags to drop still reaches the freeing step, so no empty entry stays in the table.
void FileIndex::confirmed(std::string_view path, std::string_view hash) {
    const std::uint32_t index = entryFor(path);
    setHash(entries_[index], hash);
    if (entries_[index].flags == 0)
        clear(index, 0);
}

// No count of hashes is kept, so neither branch touches a counter.
void FileIndex::setHash(Entry& entry, std::string_view hex) {
    if (const std::optional<Hash> hash = parseHash(hex)) {
        entry.flags |= hashKnown;
        entry.hash = *hash;
    } else {
        entry.flags &= static_cast<std::uint8_t>(~hashKnown);
    }
}

// The remoteDelete flag is not in the mask, so a marked entry survives with only that flag.
void FileIndex::forgotten(std::string_view path) {
    if (const std::optional<std::uint32_t> index = find(path))
        clear(*index, timeKnown | hashKnown | pending);
}

// Freed entries have no flags and are skipped; if the last entry in use is freed, clear resets the
// whole index, entries_ becomes empty, and the loop ends.
void FileIndex::forgottenSameOrBelow(std::string_view path) {
    const std::string_view folder = trimSlashes(path);
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        if ((entry.flags & (timeKnown | hashKnown | pending)) && isSameOrBelow(trimSlashes(pathOf(entry)), folder))
            clear(i, timeKnown | hashKnown | pending);
    }
}

// remoteDelete is set exactly when the entry's number is in remoteDeletes_, which is why find_if's
// result can be used unchecked; a second mark only moves the moment, earlier or later.
void FileIndex::remotelyDeleted(std::string_view path, Clock::time_point until) {
    const std::uint32_t index = entryFor(path);
    Entry& entry = entries_[index];
    if (entry.flags & remoteDelete) {
        std::find_if(remoteDeletes_.begin(), remoteDeletes_.end(), [index](const auto& d) {
            return d.first == index;
        })->second = until;
        return;
    }
    entry.flags |= remoteDelete;
    remoteDeletes_.emplace_back(index, until);
}

// Known times are kept, so a file missing from `present` is still found later by its known time.
void FileIndex::pruned(const Manifest& present, Clock::time_point now) {
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        if ((entry.flags & (hashKnown | pending)) && !present.contains(pathOf(entry)))
            clear(i, hashKnown | pending);
    }
    expire(now);
}

// Example: a live mark on "a/b" covers a query of "/a/b/c/", since trimming gives "a/b/c", which
// is below "a/b".
bool FileIndex::coveredByRemoteDelete(std::string_view path, Clock::time_point now) {
    expire(now);
    const std::string_view queried = trimSlashes(path);
    return std::any_of(remoteDeletes_.begin(), remoteDeletes_.end(), [&](const auto& mark) {
        return isSameOrBelow(queried, trimSlashes(pathOf(entries_[mark.first])));
    });
}

// Collected first because clear erases from remoteDeletes_, which would break the loop over it; a
// mark whose moment equals `now` still holds.
void FileIndex::expire(Clock::time_point now) {
    std::vector<std::uint32_t> expired;
    for (const auto& [index, until] : remoteDeletes_) {
        if (until < now)
            expired.push_back(index);
    }
    for (const std::uint32_t index : expired)
        clear(index, remoteDelete);
}

std::optional<std::int64_t> FileIndex::knownTime(std::string_view path) const {
    const std::optional<std::uint32_t> index = find(path);
    if (!index || !(entries_[*index].flags & timeKnown))
        return std::nullopt;
    return entries_[*index].time;
}

std::optional<std::string> FileIndex::knownHash(std::string_view path) const {
    const std::optional<std::uint32_t> index = find(path);
    if (!index || !(entries_[*index].flags & hashKnown))
        return std::nullopt;
    return hexOf(entries_[*index].hash);
}

bool FileIndex::isPending(std::string_view path) const {
    const std::optional<std::uint32_t> index = find(path);
    return index && (entries_[*index].flags & pending);
}

// Reserves pendingCount_, which matches the number of entries that hold the pending flag.
Manifest FileIndex::verificationSnapshot() const {
    Manifest snapshot;
    snapshot.reserve(pendingCount_);
    for (const Entry& entry : entries_) {
        if (entry.flags & pending)
            snapshot.emplace(pathOf(entry), entry.pendingTime);
    }
    return snapshot;
}

// Example: the snapshot has x at 100. If x is now pending at 120, it was sent again and stays. If
// it is still at 100 and absent from `remaining`, it is cleared. Everything in `remaining` is then
// set pending at its time there, making an entry again if one was freed.
void FileIndex::mergeVerification(const Manifest& snapshot, const Manifest& remaining) {
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        if (!(entry.flags & pending))
            continue;
        const std::string_view path = pathOf(entry);
        const auto before = snapshot.find(path);
        if (before != snapshot.end() && before->second == entry.pendingTime && !remaining.contains(path))
            clear(i, pending);
    }
    for (const auto& [path, time] : remaining) {
        Entry& entry = entries_[entryFor(path)];
        pendingCount_ += (entry.flags & pending) ? 0 : 1;
        entry.flags |= pending;
        entry.pendingTime = time;
    }
}

// A path with no entry gives an empty row; the remote delete moment is found by a linear search of
// remoteDeletes_.
FileIndex::Row FileIndex::row(std::string_view path) const {
    Row row;
    const std::optional<std::uint32_t> index = find(path);
    if (!index)
        return row;
    const Entry& entry = entries_[*index];
    if (entry.flags & timeKnown)
        row.time = entry.time;
    if (entry.flags & hashKnown)
        row.hash = entry.hash;
    if (entry.flags & pending)
        row.pendingTime = entry.pendingTime;
    if (entry.flags & remoteDelete) {
        for (const auto& [at, until] : remoteDeletes_)
            if (at == *index)
                row.remoteDeleteUntil = until;
    }
    return row;
}

// Only adds: flags the row lacks are left as they are, and an empty row makes no entry at all.
void FileIndex::restore(std::string_view path, const Row& row) {
    if (row.isEmpty())
        return;
    const std::uint32_t index = entryFor(path);
    Entry& entry = entries_[index];
    if (row.time) {
        knownCount_ += (entry.flags & timeKnown) ? 0 : 1;
        entry.flags |= timeKnown;
        entry.time = *row.time;
    }
    if (row.hash) {
        entry.flags |= hashKnown;
        entry.hash = *row.hash;
    }
    if (row.pendingTime) {
        pendingCount_ += (entry.flags & pending) ? 0 : 1;
        entry.flags |= pending;
        entry.pendingTime = *row.pendingTime;
    }
    if (row.remoteDeleteUntil)
        remotelyDeleted(path, *row.remoteDeleteUntil);
}

// extract moves each string out of its node without copying it, and assigning an empty set
// afterwards also gives back the buckets.
std::vector<std::string> FileIndex::takeTouched() {
    std::vector<std::string> paths;
    paths.reserve(touched_.size());
    for (auto it = touched_.begin(); it != touched_.end();)
        paths.push_back(std::move(touched_.extract(it++).value()));
    touched_ = {};
    return paths;
}

void FileIndex::forEachKnown(const std::function<void(std::string_view, std::int64_t)>& visit) const {
    for (const Entry& entry : entries_) {
        if (entry.flags & timeKnown)
            visit(pathOf(entry), entry.time);
    }
}

Manifest FileIndex::knownManifest() const {
    Manifest manifest;
    manifest.reserve(knownCount_);
    forEachKnown([&](std::string_view path, std::int64_t time) { manifest.emplace(path, time); });
    return manifest;
}

// Linear probing from the home slot; the search ends at the first empty slot, which exists because
// the table is never more than three quarters full. The stored 32-bit hash is compared before the
// text.
std::optional<std::uint32_t> FileIndex::find(std::string_view path) const {
    if (slots_.empty())
        return std::nullopt;
    const std::uint32_t hash = hashOf(path);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const Slot& slot = slots_[at];
        if (slot.entry == emptySlot)
            return std::nullopt;
        if (slot.hash == hash && canonicallyEqual(pathOf(entries_[slot.entry]), path))
            return slot.entry;
    }
}

std::uint32_t FileIndex::entryFor(std::string_view path) {
    // Only changes look an entry up through here.
    if (journaling_ && !touched_.contains(path))
        touched_.emplace(path);
    if (const std::optional<std::uint32_t> found = find(path))
        return *found;
    // At most three quarters full, so that a probe soon meets an empty slot.
    if (4 * (used_ + 1) > 3 * slots_.size())
        grow();
    std::uint32_t index;
    // Freed entry numbers are reused last-freed first; the path text is always appended fresh.
    if (!freeEntries_.empty()) {
        index = freeEntries_.back();
        freeEntries_.pop_back();
    } else {
        // emptySlot marks an empty slot, so no entry may take that number.
        if (entries_.size() >= emptySlot)
            throw std::length_error("too many paths for the file index");
        index = static_cast<std::uint32_t>(entries_.size());
        entries_.emplace_back();
    }
    if (path.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("path too long for the file index");
    Entry& entry = entries_[index];
    // Clears whatever a reused entry still held.
    entry = Entry{};
    entry.pathOffset = paths_.size();
    entry.pathLength = static_cast<std::uint32_t>(path.size());
    paths_.append(path);
    ++used_;

    const std::uint32_t hash = hashOf(path);
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash & mask;
    // find has already shown the path is absent, so the first empty slot on its probe path is
    // where later lookups will reach it.
    while (slots_[at].entry != emptySlot)
        at = (at + 1) & mask;
    slots_[at] = {index, hash};
    return index;
}

void FileIndex::clear(std::uint32_t index, std::uint8_t flags) {
    Entry& entry = entries_[index];
    const std::uint8_t cleared = entry.flags & flags;
    // A path is journaled only when a flag it held is actually cleared.
    if (journaling_ && cleared != 0 && !touched_.contains(pathOf(entry)))
        touched_.emplace(pathOf(entry));
    // Counts drop only for flags that were set, so clearing a flag twice leaves the counters
    // right.
    knownCount_ -= (cleared & timeKnown) ? 1 : 0;
    pendingCount_ -= (cleared & pending) ? 1 : 0;
    if (cleared & remoteDelete)
        std::erase_if(remoteDeletes_, [index](const auto& d) { return d.first == index; });
    entry.flags &= static_cast<std::uint8_t>(~flags);
    if (entry.flags != 0)
        return;

    // Out of the lookup table: the slots after it that probed past it move back, so that no
    // probe stops early at the hole (removal without tombstones in linear probing).
    const std::size_t mask = slots_.size() - 1;
    // Probes from the home slot to the entry's own slot; the entry must be in the table, since it
    // is in use.
    std::size_t hole = hashOf(pathOf(entry)) & mask;
    while (slots_[hole].entry != index)
        hole = (hole + 1) & mask;
    for (std::size_t next = (hole + 1) & mask; slots_[next].entry != emptySlot; next = (next + 1) & mask) {
        const std::size_t home = slots_[next].hash & mask;
        // Moves back unless its home lies cyclically in (hole, next].
        const bool homeBetween = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (!homeBetween) {
            slots_[hole] = slots_[next];
            hole = next;
        }
    }
    slots_[hole].entry = emptySlot;

    // The text stays in paths_ as dead bytes until compactPaths.
    freedPathBytes_ += entry.pathLength;
    entry = Entry{};
    freeEntries_.push_back(index);
    --used_;
    // Once nothing is in use the whole index is replaced to give back all its memory; the journal
    // and its setting are carried over so the freed paths still reach the store.
    if (used_ == 0) {
        auto touched = std::move(touched_);
        const bool journaling = journaling_;
        *this = FileIndex();
        touched_ = std::move(touched);
        journaling_ = journaling;
        return;
    }
    // Both limits must hold: with 200000 bytes of text and 120000 freed, 120000 is above 65536 and
    // above 100000, so the text is compacted.
    if (freedPathBytes_ > compactionFloor && freedPathBytes_ > paths_.size() / 2)
        compactPaths();
}

void FileIndex::grow() {
    // Starts at 16 slots and doubles, so the size stays a power of two and `& mask` works as a
    // modulo.
    const std::size_t size = slots_.empty() ? 16 : 2 * slots_.size();
    std::vector<Slot> grown(size, Slot{emptySlot, 0});
    const std::size_t mask = size - 1;
    for (const Slot& slot : slots_) {
        if (slot.entry == emptySlot)
            continue;
        // Re-placed using the stored hash; the grown table is emptier, so every slot finds an
        // empty place.
        std::size_t at = slot.hash & mask;
        while (grown[at].entry != emptySlot)
            at = (at + 1) & mask;
        grown[at] = slot;
    }
    slots_ = std::move(grown);
}

void FileIndex::compactPaths() {
    std::string kept;
    kept.reserve(paths_.size() - freedPathBytes_);
    // Only entries in use are copied, in their order in entries_; freed entries keep stale
    // offsets, which entryFor overwrites on reuse.
    for (Entry& entry : entries_) {
        if (entry.flags == 0)
            continue;
        const std::string_view path = pathOf(entry);
        entry.pathOffset = kept.size();
        kept.append(path);
    }
    paths_ = std::move(kept);
    freedPathBytes_ = 0;
}

}  // namespace zarnith
