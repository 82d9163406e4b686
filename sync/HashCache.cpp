// SPDX-License-Identifier: Apache-2.0
#include "sync/HashCache.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include <sqlite3.h>

#include "sync/FileSystem.h"

namespace zarnith {
namespace {

// Marks the file as ours, so that another program's database at the same name is replaced rather
// than read ("zrnh").
constexpr int applicationId = 0x7a726e68;
constexpr int layoutVersion = 1;

constexpr const char* layout = R"sql(
CREATE TABLE folder (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    path TEXT NOT NULL,
    device INTEGER NOT NULL,
    inode INTEGER NOT NULL
);
CREATE TABLE hashes (
    path TEXT NOT NULL PRIMARY KEY,
    device INTEGER NOT NULL,
    inode INTEGER NOT NULL,
    size INTEGER NOT NULL,
    modified_ns INTEGER NOT NULL,
    changed_ns INTEGER NOT NULL,
    sha256 BLOB NOT NULL CHECK (length(sha256) = 32)
) WITHOUT ROWID;
PRAGMA application_id = 2054319720;
PRAGMA user_version = 1;
)sql";
static_assert(applicationId == 2054319720);

// Nanoseconds since the epoch in one integer: 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// SQLite keeps signed integers; device and inode numbers go in bit for bit.
std::int64_t asStored(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// Accepts exactly 64 lowercase hex digits; uppercase or any other character gives nullopt. Each
// pair makes one byte: "ab" gives 10 << 4 | 11 = 171.
std::optional<std::array<unsigned char, 32>> digestFromHex(std::string_view hex) {
    if (hex.size() != 64)
        return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::array<unsigned char, 32> digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = nibble(hex[2 * i]), low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        digest[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return digest;
}

// The inverse of digestFromHex for exactly 32 bytes, always lowercase: the byte 0x3c gives "3c".
std::string hexFromDigest(const unsigned char* digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex(64, '0');
    for (std::size_t i = 0; i < 32; ++i) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 0xf];
    }
    return hex;
}

std::string describe(sqlite3* db, int rc) { return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc); }

}  // namespace

// Owns the connection and the insert statement prepared once and reused for every entry.
struct HashCache::Database {
    sqlite3* db = nullptr;
    sqlite3_stmt* remember = nullptr;

    // The statement is finalized before the connection is closed; both calls accept null, so a
    // Database whose open failed partway is torn down the same way.
    ~Database() {
        sqlite3_finalize(remember);
        sqlite3_close_v2(db);
    }

    // Empty when it went well, else SQLite's description.
    std::string execute(const char* sql) {
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        return rc == SQLITE_OK ? std::string() : describe(db, rc);
    }

    // The first column of the first row, or nullopt when the statement does not prepare or yields
    // no row.
    std::optional<std::int64_t> integer(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        std::optional<std::int64_t> value;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return value;
    }

    std::string prepare(const char* sql, sqlite3_stmt** statement) {
        const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr);
        return rc == SQLITE_OK ? std::string() : describe(db, rc);
    }

    static void bindStamp(sqlite3_stmt* statement, int first, const Stamp& stamp) {
        sqlite3_bind_int64(statement, first, asStored(stamp.device));
        sqlite3_bind_int64(statement, first + 1, asStored(stamp.inode));
        sqlite3_bind_int64(statement, first + 2, stamp.size);
        sqlite3_bind_int64(statement, first + 3, stamp.modifiedNs);
        sqlite3_bind_int64(statement, first + 4, stamp.changedNs);
    }

    // Empty when recorded, else why not.
    std::string insert(std::string_view rel, const Stamp& stamp, std::string_view hash) {
        const auto digest = digestFromHex(hash);
        if (!digest)
            return "not a SHA-256 hash";
        // SQLITE_STATIC binds without copying, so `rel` and the digest need only live until the
        // step below; clearing the bindings afterwards drops those references.
        sqlite3_bind_text64(remember, 1, rel.data(), rel.size(), SQLITE_STATIC, SQLITE_UTF8);
        bindStamp(remember, 2, stamp);
        sqlite3_bind_blob(remember, 7, digest->data(), static_cast<int>(digest->size()), SQLITE_STATIC);
        const int rc = sqlite3_step(remember);
        sqlite3_reset(remember);
        sqlite3_clear_bindings(remember);
        return rc == SQLITE_DONE ? std::string() : describe(db, rc);
    }
};

HashCache::Stamp HashCache::Stamp::of(const FileStatus& status) {
    return of(status.device, status.inode, status.size, status.modified, status.changed);
}

HashCache::Stamp HashCache::Stamp::of(std::uint64_t device, std::uint64_t inode, std::int64_t size,
                                      const struct timespec& modified, const struct timespec& changed) {
    return Stamp{device, inode, size, nanoseconds(modified), nanoseconds(changed)};
}

// Always returns a cache; when neither the file as found nor a fresh one opens, the cache is
// disabled and problem() holds both reasons.
std::unique_ptr<HashCache> HashCache::open(const std::filesystem::path& file, const Folder& folder, Now now) {
    if (!now)
        now = [] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    std::unique_ptr<HashCache> cache(new HashCache(std::move(now)));
    std::string problem = cache->openOrRepair(file, folder);
    if (!problem.empty()) {
        // Whatever is at the file's name cannot be used: start from nothing once.
        cache->db_.reset();
        std::error_code ignored;
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            std::filesystem::remove(file.string() + suffix, ignored);
        // Only one retry: a second failure disables the cache, keeping the first reason before the
        // second.
        if (const std::string again = cache->openOrRepair(file, folder); !again.empty())
            cache->disable(problem + "; made anew: " + again);
    }
    return cache;
}

HashCache::HashCache(Now now) : now_(std::move(now)) {}

HashCache::~HashCache() = default;

// Installs db_ and entries_ only when every step passes; on any failure the local Database is
// destroyed on return and the members stay as they were.
std::string HashCache::openOrRepair(const std::filesystem::path& file, const Folder& folder) {
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error)
        return error.message();

    auto database = std::make_unique<Database>();
    const int rc = sqlite3_open_v2(file.c_str(), &database->db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK)
        return describe(database->db, rc);
    // Waits up to 2000 ms for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(database->db, 2000);

    // A torn or truncated file is found here, before any entry of it is believed.
    sqlite3_stmt* check = nullptr;
    std::string verdict;
    if (sqlite3_prepare_v2(database->db, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW)
        verdict = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    sqlite3_finalize(check);
    // quick_check answers with the single row "ok" when it finds nothing; an empty verdict means
    // the check itself could not run.
    if (verdict != "ok")
        return "damaged (" + (verdict.empty() ? describe(database->db, SQLITE_CORRUPT) : verdict) + ")";

    const auto id = database->integer("PRAGMA application_id");
    const auto version = database->integer("PRAGMA user_version");
    if (!id || !version)
        return describe(database->db, SQLITE_ERROR);
    // A new file has both numbers zero; it gets the layout only if it also has no tables, so
    // another database without an id is refused rather than written into.
    if (*id == 0 && *version == 0) {
        if (const auto tables = database->integer("SELECT count(*) FROM sqlite_schema"); !tables || *tables != 0)
            return "not a hash cache";
        if (std::string failed = database->execute(layout); !failed.empty())
            return failed;
    } else if (*id != applicationId || *version != layoutVersion) {
        return "not a hash cache of this version";
    }
    // WAL with NORMAL syncing may lose the last entries to a power cut but never tears the file.
    if (std::string failed = database->execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
        !failed.empty())
        return failed;

    // Entries made for another folder, or for a folder since replaced at this path, say nothing here.
    sqlite3_stmt* same = nullptr;
    // The folder table holds at most one row (id = 1); with no row the step yields nothing and
    // isSameFolder stays false, so a fresh file claims the folder below.
    bool isSameFolder = false;
    if (sqlite3_prepare_v2(database->db, "SELECT path = ?1 AND device = ?2 AND inode = ?3 FROM folder", -1, &same,
                           nullptr) == SQLITE_OK) {
        sqlite3_bind_text64(same, 1, folder.path.data(), folder.path.size(), SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_bind_int64(same, 2, asStored(folder.device));
        sqlite3_bind_int64(same, 3, asStored(folder.inode));
        isSameFolder = sqlite3_step(same) == SQLITE_ROW && sqlite3_column_int(same, 0) == 1;
    }
    sqlite3_finalize(same);
    // Clearing the hashes and recording the new folder happen in one transaction, so old entries
    // are never kept under a new folder's row. On failure the return closes the connection, and
    // SQLite rolls back the open transaction.
    if (!isSameFolder) {
        sqlite3_stmt* claim = nullptr;
        std::string failed = database->execute("BEGIN IMMEDIATE; DELETE FROM hashes; DELETE FROM folder");
        if (failed.empty() &&
            (failed = database->prepare("INSERT INTO folder VALUES (1, ?1, ?2, ?3)", &claim)).empty()) {
            sqlite3_bind_text64(claim, 1, folder.path.data(), folder.path.size(), SQLITE_STATIC, SQLITE_UTF8);
            sqlite3_bind_int64(claim, 2, asStored(folder.device));
            sqlite3_bind_int64(claim, 3, asStored(folder.inode));
            if (const int stepped = sqlite3_step(claim); stepped != SQLITE_DONE)
                failed = describe(database->db, stepped);
        }
        sqlite3_finalize(claim);
        if (failed.empty())
            failed = database->execute("COMMIT");
        if (!failed.empty())
            return failed;
    }

    sqlite3_stmt* all = nullptr;
    std::unordered_map<std::string, Entry> entries;
    if (std::string failed =
            database->prepare("SELECT path, device, inode, size, modified_ns, changed_ns, sha256 FROM hashes", &all);
        !failed.empty())
        return failed;
    int stepped;
    // The whole table is loaded into entries_, so find never touches the database.
    while ((stepped = sqlite3_step(all)) == SQLITE_ROW) {
        const void* digest = sqlite3_column_blob(all, 6);
        if (!digest || sqlite3_column_bytes(all, 6) != 32)
            continue;
        // The text is read before sqlite3_column_bytes so the count is that of the UTF-8 text.
        const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(all, 0));
        entries.insert_or_assign(
            std::string(path, static_cast<std::size_t>(sqlite3_column_bytes(all, 0))),
            Entry{Stamp{static_cast<std::uint64_t>(sqlite3_column_int64(all, 1)),
                        static_cast<std::uint64_t>(sqlite3_column_int64(all, 2)), sqlite3_column_int64(all, 3),
                        sqlite3_column_int64(all, 4), sqlite3_column_int64(all, 5)},
                  hexFromDigest(static_cast<const unsigned char*>(digest))});
    }
    sqlite3_finalize(all);
    // A loop that ends on anything but SQLITE_DONE stopped on an error, and the half-loaded map is
    // thrown away.
    if (stepped != SQLITE_DONE)
        return describe(database->db, stepped);
    // INSERT OR REPLACE makes a later insert overwrite the entry already at the same path, the
    // primary key.
    if (std::string failed =
            database->prepare("INSERT OR REPLACE INTO hashes VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", &database->remember);
        !failed.empty())
        return failed;
    entries_ = std::move(entries);
    db_ = std::move(database);
    return {};
}

// After this db_ is null: find answers nullopt, and remember and replaceAll do nothing.
void HashCache::disable(std::string why) {
    db_.reset();
    entries_.clear();
    problem_ = std::move(why);
}

// Answers only when the stored stamp equals the given one; otherwise the caller must hash the file
// again.
std::optional<std::string> HashCache::find(std::string_view rel, const Stamp& stamp) {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(std::string(rel));
    if (!db_ || entry == entries_.end() || !(entry->second.stamp == stamp))
        return std::nullopt;
    return entry->second.hash;
}

void HashCache::remember(std::string_view rel, const Stamp& stamp, std::string_view hash) {
    std::lock_guard lock(mutex_);
    if (!db_ || !isSettled(stamp))
        return;
    // A failed insert disables the whole cache, so the map and the file cannot disagree; only a
    // written entry enters the map.
    if (std::string failed = db_->insert(rel, stamp, hash); !failed.empty())
        disable("update failed: " + failed);
    else
        entries_.insert_or_assign(std::string(rel), Entry{stamp, std::string(hash)});
}

void HashCache::replaceAll(const std::vector<Record>& records) {
    std::lock_guard lock(mutex_);
    if (!db_)
        return;
    // An unchanged folder is the common case of a restart: nothing to write.
    const auto isKnown = [this](const Record& record) {
        const auto entry = entries_.find(record.rel);
        return entry != entries_.end() && entry->second.stamp == record.stamp && entry->second.hash == record.hash;
    };
    // Same count and every record found with equal stamp and hash means nothing to write.
    if (records.size() == entries_.size() && std::all_of(records.begin(), records.end(), isKnown))
        return;
    // The table is emptied and refilled in one transaction; any failed step rolls it back, keeping
    // the old rows on disk, and disables the cache.
    std::string failed = db_->execute("BEGIN IMMEDIATE; DELETE FROM hashes");
    for (std::size_t i = 0; failed.empty() && i < records.size(); ++i)
        failed = db_->insert(records[i].rel, records[i].stamp, records[i].hash);
    if (failed.empty())
        failed = db_->execute("COMMIT");
    if (!failed.empty()) {
        (void)db_->execute("ROLLBACK");
        disable("update failed: " + failed);
        return;
    }
    // The map is rebuilt only after the commit; a later record with the same path replaces an
    // earlier one, as INSERT OR REPLACE does on disk.
    entries_.clear();
    for (const Record& record : records)
        entries_.insert_or_assign(record.rel, Entry{record.stamp, record.hash});
}

std::string HashCache::problem() const {
    std::lock_guard lock(mutex_);
    return problem_;
}

}  // namespace zarnith
