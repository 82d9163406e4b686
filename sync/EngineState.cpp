// SPDX-License-Identifier: Apache-2.0
#include "sync/EngineState.h"

#include <chrono>
#include <cstring>
#include <system_error>

#include <sqlite3.h>

#include "protocol/PathKey.h"
#include "protocol/Sha256.h"

namespace zarnith {
namespace {

// Marks the file as the engine's state ("zrns"), so that any other database at its name is
// replaced rather than read.
constexpr int stateApplicationId = 0x7a726e73;
constexpr int stateLayoutVersion = 1;

constexpr const char* stateLayout = R"sql(
CREATE TABLE binding (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    folder_path TEXT NOT NULL,
    folder_device INTEGER NOT NULL,
    folder_inode INTEGER NOT NULL,
    server_url TEXT NOT NULL,
    space TEXT NOT NULL
);
CREATE TABLE files (
    key TEXT NOT NULL PRIMARY KEY,
    path TEXT NOT NULL,
    time_ns INTEGER,
    sha256 BLOB CHECK (sha256 IS NULL OR length(sha256) = 32),
    pending_ns INTEGER,
    remote_delete_until_ns INTEGER
) WITHOUT ROWID;
CREATE TABLE too_large (
    path TEXT NOT NULL PRIMARY KEY,
    size INTEGER NOT NULL,
    time_ns INTEGER NOT NULL
) WITHOUT ROWID;
PRAGMA application_id = 2054319731;
PRAGMA user_version = 1;
)sql";
// Ties the constant that openOrMake compares against to the literal the layout script writes;
// changing only one of them stops the build.
static_assert(stateApplicationId == 2054319731);

// Uses the connection's own last message when there is a connection, else the generic text for the
// code.
std::string sqliteProblem(sqlite3* db, int rc) { return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc); }

// SQLite integers are signed 64-bit, so unsigned values are kept as their bit pattern. A value
// above INT64_MAX is stored negative and comes back unchanged through the reverse cast, as
// too_large's size does when read.
std::int64_t stored(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// The nanosecond count kept in remote_delete_until_ns; openOrMake turns it back into a time point
// through Duration.
std::int64_t sinceEpoch(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Copies by byte count, not up to a NUL. A NULL column gives an empty string, which openOrMake
// takes as a missing path.
std::string textColumn(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))) : std::string();
}

// Keeps NULL apart from 0, since the time columns of files may be unset.
std::optional<std::int64_t> optionalInteger(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_int64(statement, column);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding does not depend on the caller's
// buffer outliving the step.
void bindText(sqlite3_stmt* statement, int index, std::string_view text) {
    sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void bindOptional(sqlite3_stmt* statement, int index, const std::optional<std::int64_t>& value) {
    if (value)
        sqlite3_bind_int64(statement, index, *value);
    else
        sqlite3_bind_null(statement, index);
}

}  // namespace

// The connection plus the three statements that write reuses for every batch. The destructor
// finalizes the statements before it closes the connection, and each may still be null.
struct EngineState::Database {
    sqlite3* db = nullptr;
    sqlite3_stmt* upsert = nullptr;
    sqlite3_stmt* remove = nullptr;
    sqlite3_stmt* addTooLarge = nullptr;

    ~Database() {
        sqlite3_finalize(upsert);
        sqlite3_finalize(remove);
        sqlite3_finalize(addTooLarge);
        sqlite3_close_v2(db);
    }

    // Runs one or more statements that return no rows; an empty string means success, as with
    // every helper here.
    std::string execute(const char* sql) {
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        return rc == SQLITE_OK ? std::string() : sqliteProblem(db, rc);
    }

    // First column of the first row; nullopt when preparing fails or no row comes back, which
    // openOrMake treats as an unreadable store.
    std::optional<std::int64_t> integer(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        std::optional<std::int64_t> value;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return value;
    }

    // Marked persistent because these statements live as long as the store.
    std::string prepare(const char* sql, sqlite3_stmt** statement) {
        const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr);
        return rc == SQLITE_OK ? std::string() : sqliteProblem(db, rc);
    }

    // Resets and clears the bindings whatever the outcome, so the next use starts unbound. Only
    // SQLITE_DONE counts as success, since these statements return no rows.
    std::string step(sqlite3_stmt* statement) {
        const int rc = sqlite3_step(statement);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return rc == SQLITE_DONE ? std::string() : sqliteProblem(db, rc);
    }
};

// The fixed first line keeps this digest apart from other digests over the same address and token,
// and the newline marks where the address ends and the token begins.
std::string EngineState::spaceIdentity(std::string_view serverUrl, std::string_view token) {
    std::string material = "zarnith engine state\n";
    material += serverUrl;
    material += '\n';
    material += token;
    return Sha256::of(material);
}

// Device and inode are left out of the name, so another folder later standing at the same path
// gets the same file. openOrMake then sees the binding differ and clears it.
std::filesystem::path EngineState::fileFor(const std::filesystem::path& folder, const Binding& binding) {
    std::string material = binding.folderPath;
    material += '\n';
    material += binding.serverUrl;
    material += '\n';
    material += binding.space;
    return folder / ("engine-" + Sha256::of(material).substr(0, 32) + ".sqlite3");
}

// Removes the database with its WAL, shared-memory and journal companions; errors are ignored
// because a missing file already meets the goal.
void EngineState::discard(const std::filesystem::path& folder, const Binding& binding) {
    const std::filesystem::path file = fileFor(folder, binding);
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        std::filesystem::remove(file.string() + suffix, ignored);
}

// Never returns null. On any problem everything at the name is deleted and one fresh attempt is
// made. If that fails too, db_ stays empty, isUsable() is false and write() returns the problem.
std::unique_ptr<EngineState> EngineState::open(const std::filesystem::path& folder, const Binding& binding) {
    std::unique_ptr<EngineState> state(new EngineState());
    const std::filesystem::path file = fileFor(folder, binding);
    state->file_ = file;
    std::string problem = state->openOrMake(file, binding);
    if (!problem.empty()) {
        // Whatever is at the name cannot be believed: it is made anew, knowing nothing.
        state->db_.reset();
        state->known_ = {};
        std::error_code ignored;
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            std::filesystem::remove(file.string() + suffix, ignored);
        if (const std::string again = state->openOrMake(file, binding); !again.empty()) {
            state->db_.reset();
            problem += "; made anew: " + again;
        }
        // Nothing from the distrusted file is offered, even when the second attempt opened
        // cleanly.
        state->known_ = {};
        // Set even when the second attempt succeeded: the store is then usable, and problem() says
        // why it knows nothing.
        state->problem_ = std::move(problem);
    }
    return state;
}

EngineState::~EngineState() = default;

// Empty on success, else why not. db_ and known_ are replaced only at the very end, so any earlier
// return leaves them untouched. A binding mismatch sets problem_ on the way.
std::string EngineState::openOrMake(const std::filesystem::path& file, const Binding& binding) {
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error)
        return error.message();
    // The store says what was in the folder: only the user reads it.
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);

    auto database = std::make_unique<Database>();
    const int rc = sqlite3_open_v2(file.c_str(), &database->db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK)
        return sqliteProblem(database->db, rc);
    // Waits up to 2000 ms for another connection's lock instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(database->db, 2000);

    // A sound file gives the single row "ok". Any other text, or no row at all, is taken as
    // damage.
    sqlite3_stmt* check = nullptr;
    std::string verdict;
    if (sqlite3_prepare_v2(database->db, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW)
        verdict = textColumn(check, 0);
    sqlite3_finalize(check);
    if (verdict != "ok")
        return "damaged (" + (verdict.empty() ? sqliteProblem(database->db, SQLITE_CORRUPT) : verdict) + ")";

    const auto id = database->integer("PRAGMA application_id");
    const auto version = database->integer("PRAGMA user_version");
    if (!id || !version)
        return sqliteProblem(database->db, SQLITE_ERROR);
    bool isNew = false;
    // Both values zero means the file was never stamped. It is adopted only if it holds no tables,
    // so an unrelated database is refused, and open then deletes it.
    if (*id == 0 && *version == 0) {
        if (const auto tables = database->integer("SELECT count(*) FROM sqlite_schema"); !tables || *tables != 0)
            return "not an engine state";
        if (std::string failed = database->execute(stateLayout); !failed.empty())
            return failed;
        isNew = true;
    } else if (*id != stateApplicationId || *version != stateLayoutVersion) {
        return "not an engine state of this version";
    }
    // With WAL and NORMAL syncing a crash loses at most the last batches, and never tears the file.
    if (std::string failed = database->execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
        !failed.empty())
        return failed;

    // The comparison runs in SQL, so a single row holding 1 means all five fields match. No row
    // (as in a fresh store), a 0, or a failed prepare all count as another binding.
    sqlite3_stmt* same = nullptr;
    bool isSameBinding = false;
    if (sqlite3_prepare_v2(database->db,
                           "SELECT folder_path = ?1 AND folder_device = ?2 AND folder_inode = ?3 AND server_url = ?4 "
                           "AND space = ?5 FROM binding",
                           -1, &same, nullptr) == SQLITE_OK) {
        bindText(same, 1, binding.folderPath);
        // Goes through stored() exactly as when written, so numbers above INT64_MAX still compare
        // equal.
        sqlite3_bind_int64(same, 2, stored(binding.folderDevice));
        sqlite3_bind_int64(same, 3, stored(binding.folderInode));
        bindText(same, 4, binding.serverUrl);
        bindText(same, 5, binding.space);
        isSameBinding = sqlite3_step(same) == SQLITE_ROW && sqlite3_column_int(same, 0) == 1;
    }
    sqlite3_finalize(same);
    if (!isSameBinding) {
        // Another folder stands at the path, or the store was made for another one: what it knew
        // says nothing of this folder.
        if (!isNew)
            problem_ = "made for another folder or server";
        // Clearing and claiming form one transaction. A failure returns before COMMIT, so none of
        // it becomes durable.
        sqlite3_stmt* claim = nullptr;
        std::string failed =
            database->execute("BEGIN IMMEDIATE; DELETE FROM files; DELETE FROM too_large; DELETE FROM binding");
        if (failed.empty() &&
            (failed = database->prepare("INSERT INTO binding VALUES (1, ?1, ?2, ?3, ?4, ?5)", &claim)).empty()) {
            bindText(claim, 1, binding.folderPath);
            sqlite3_bind_int64(claim, 2, stored(binding.folderDevice));
            sqlite3_bind_int64(claim, 3, stored(binding.folderInode));
            bindText(claim, 4, binding.serverUrl);
            bindText(claim, 5, binding.space);
            if (const int stepped = sqlite3_step(claim); stepped != SQLITE_DONE)
                failed = sqliteProblem(database->db, stepped);
        }
        sqlite3_finalize(claim);
        if (failed.empty())
            failed = database->execute("COMMIT");
        if (!failed.empty())
            return failed;
    }

    // Everything is read into memory before the writer statements are prepared.
    Known known;
    sqlite3_stmt* all = nullptr;
    if (std::string failed =
            database->prepare("SELECT path, time_ns, sha256, pending_ns, remote_delete_until_ns FROM files", &all);
        !failed.empty())
        return failed;
    int stepped;
    while ((stepped = sqlite3_step(all)) == SQLITE_ROW) {
        FileIndex::Row row;
        row.time = optionalInteger(all, 1);
        // Only a 32-byte blob becomes a hash; a NULL column leaves the hash unset.
        if (const void* digest = sqlite3_column_blob(all, 2); digest && sqlite3_column_bytes(all, 2) == 32) {
            FileIndex::Hash hash;
            std::memcpy(hash.data(), digest, hash.size());
            row.hash = hash;
        }
        row.pendingTime = optionalInteger(all, 3);
        if (const auto until = optionalInteger(all, 4))
            row.remoteDeleteUntil = Clock::time_point(std::chrono::duration_cast<Clock::duration>(Duration(*until)));
        std::string path = textColumn(all, 0);
        // Rows with no path or nothing recorded are dropped; write() never stores an empty row.
        if (!path.empty() && !row.isEmpty())
            known.rows.emplace_back(std::move(path), row);
    }
    sqlite3_finalize(all);
    // The loop ends on the first result that is not a row; anything but DONE means the read broke
    // off, and the store is refused.
    if (stepped != SQLITE_DONE)
        return sqliteProblem(database->db, stepped);
    if (std::string failed = database->prepare("SELECT path, size, time_ns FROM too_large", &all); !failed.empty())
        return failed;
    while ((stepped = sqlite3_step(all)) == SQLITE_ROW)
        known.tooLarge.push_back({textColumn(all, 0), static_cast<std::uint64_t>(sqlite3_column_int64(all, 1)),
                                  sqlite3_column_int64(all, 2)});
    sqlite3_finalize(all);
    if (stepped != SQLITE_DONE)
        return sqliteProblem(database->db, stepped);

    // Prepared last, so a store whose contents could not be read keeps no writers.
    if (std::string failed =
            database->prepare("INSERT OR REPLACE INTO files VALUES (?1, ?2, ?3, ?4, ?5, ?6)", &database->upsert);
        !failed.empty())
        return failed;
    if (std::string failed = database->prepare("DELETE FROM files WHERE key = ?1", &database->remove); !failed.empty())
        return failed;
    if (std::string failed =
            database->prepare("INSERT OR REPLACE INTO too_large VALUES (?1, ?2, ?3)", &database->addTooLarge);
        !failed.empty())
        return failed;
    // Reached only when every step above succeeded.
    known_ = std::move(known);
    db_ = std::move(database);
    return {};
}

// With no database it returns the reason the database went. All rows and the too-large list go
// into one transaction, and the first failure stops both loops and drops the store.
std::string EngineState::write(const std::vector<std::pair<std::string, FileIndex::Row>>& rows,
                               const std::vector<TooLarge>* tooLarge) {
    if (!db_)
        return problem_.empty() ? "not open" : problem_;
    // IMMEDIATE takes the write lock up front, so a busy database fails here, after the busy
    // timeout, rather than partway through the batch.
    std::string failed = db_->execute("BEGIN IMMEDIATE");
    for (std::size_t i = 0; failed.empty() && i < rows.size(); ++i) {
        const auto& [path, row] = rows[i];
        // Paths with the same canonical form share one row; the later one in `rows` wins and its
        // spelling is kept in path.
        const std::string key = canonicalForm(path);
        // An empty row deletes; deleting a key that is absent still steps to DONE.
        if (row.isEmpty()) {
            bindText(db_->remove, 1, key);
            failed = db_->step(db_->remove);
            continue;
        }
        bindText(db_->upsert, 1, key);
        bindText(db_->upsert, 2, path);
        bindOptional(db_->upsert, 3, row.time);
        if (row.hash)
            sqlite3_bind_blob(db_->upsert, 4, row.hash->data(), static_cast<int>(row.hash->size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(db_->upsert, 4);
        bindOptional(db_->upsert, 5, row.pendingTime);
        bindOptional(db_->upsert, 6,
                     row.remoteDeleteUntil ? std::optional(sinceEpoch(*row.remoteDeleteUntil)) : std::nullopt);
        failed = db_->step(db_->upsert);
    }
    // A null pointer leaves too_large as it is; an empty vector empties it.
    if (failed.empty() && tooLarge) {
        failed = db_->execute("DELETE FROM too_large");
        for (std::size_t i = 0; failed.empty() && i < tooLarge->size(); ++i) {
            const TooLarge& file = (*tooLarge)[i];
            bindText(db_->addTooLarge, 1, file.path);
            sqlite3_bind_int64(db_->addTooLarge, 2, stored(file.size));
            sqlite3_bind_int64(db_->addTooLarge, 3, file.mtime);
            failed = db_->step(db_->addTooLarge);
        }
    }
    if (failed.empty())
        failed = db_->execute("COMMIT");
    // The store must not outlive a record it failed to keep. After the rollback the connection and
    // files go, and every later write() returns this same problem without touching disk.
    if (!failed.empty()) {
        // A store that no longer follows the bookkeeping would tell the next start of deletions
        // that never happened: it goes, and the next start knows nothing.
        (void)db_->execute("ROLLBACK");
        db_.reset();
        std::error_code ignored;
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            std::filesystem::remove(file_.string() + suffix, ignored);
        problem_ = "update failed: " + failed;
        return problem_;
    }
    return {};
}

}  // namespace zarnith
