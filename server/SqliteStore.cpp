// SPDX-License-Identifier: Apache-2.0
#include "server/SqliteStore.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "io/Sqlite.h"
#include "io/SystemError.h"
#include "server/ChangeBatch.h"
#include "server/ChangeCheck.h"
#include "server/FileContents.h"
#include "server/Tokens.h"

namespace zarnith::server {
namespace {

using Sqlite::execute;
using Sqlite::isSqlite;
using Sqlite::sqliteError;
using Sqlite::Statement;
using Sqlite::Use;
using CloseDatabase = Sqlite::CloseDatabase;

namespace fs = std::filesystem;

constexpr int schemaVersion = 1;
// Long enough for the server to finish a batch of large files while a command waits, or the
// other way round.
constexpr int busyTimeoutMs = 30'000;

// The layout of a new store. Entries hold a path's current file or deletion; a file that stops
// being current moves to versions. Contents are files on disk, named by these records only: a
// content is known to be durable exactly when some record names it.
constexpr const char* schema = R"sql(
CREATE TABLE tokens (
    name TEXT NOT NULL PRIMARY KEY,
    space TEXT NOT NULL,
    digest TEXT NOT NULL UNIQUE
) WITHOUT ROWID;
CREATE TABLE entries (
    space TEXT NOT NULL,
    path TEXT NOT NULL,
    kind INTEGER NOT NULL CHECK (kind IN (0, 1)),
    time INTEGER NOT NULL,
    hash TEXT NOT NULL,
    size INTEGER NOT NULL,
    device TEXT NOT NULL,
    sequence INTEGER NOT NULL UNIQUE,
    PRIMARY KEY (space, path)
) WITHOUT ROWID;
CREATE INDEX entries_by_hash ON entries (hash);
CREATE TABLE versions (
    space TEXT NOT NULL,
    path TEXT NOT NULL,
    mtime INTEGER NOT NULL,
    hash TEXT NOT NULL,
    size INTEGER NOT NULL,
    device TEXT NOT NULL,
    replaced_ns INTEGER NOT NULL
);
CREATE INDEX versions_by_path ON versions (space, path, mtime);
CREATE INDEX versions_by_hash ON versions (hash);
CREATE TABLE counter (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    sequence INTEGER NOT NULL
);
INSERT INTO counter VALUES (1, 0);
PRAGMA user_version = 1;
)sql";

constexpr int fileKind = 0;
constexpr int deletionKind = 1;

// An entry read from the columns kind, time, hash, size, device, sequence starting at `first`.
Result<Entry> entryFrom(const Use& row, int first, std::string path) {
    Entry entry;
    const std::int64_t kind = row.integer(first);
    if (kind != fileKind && kind != deletionKind)
        return StoreError::corrupt;
    entry.kind = kind == fileKind ? Entry::Kind::file : Entry::Kind::deletion;
    entry.path = std::move(path);
    entry.timeNs = row.integer(first + 1);
    entry.hash = row.text(first + 2);
    entry.size = static_cast<std::uint64_t>(row.integer(first + 3));
    entry.device = row.text(first + 4);
    entry.sequence = row.integer(first + 5);
    return entry;
}

}  // namespace

struct SqliteDatabase {
    std::unique_ptr<FileContents> contents;

    // Declared before the statements, so that it is closed after they are finalised.
    std::unique_ptr<sqlite3, CloseDatabase> db;
    Statement begin, commit, rollback;
    Statement readEntry, writeEntry, addVersion, isNamed, readCounter, writeCounter;
    Statement listEntries, entriesSince, heldTime, listVersions, dropVersions;
    Statement addToken, listTokens, dropToken, findToken;

    std::error_code prepareAll() {
        const std::pair<Statement*, const char*> statements[] = {
            {&begin, "BEGIN IMMEDIATE"},
            {&commit, "COMMIT"},
            {&rollback, "ROLLBACK"},
            {&readEntry, "SELECT kind, time, hash, size, device, sequence FROM entries WHERE space = ?1 AND path = ?2"},
            {&writeEntry,
             "INSERT INTO entries (space, path, kind, time, hash, size, device, sequence) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (space, path) DO UPDATE SET "
             "kind = excluded.kind, time = excluded.time, hash = excluded.hash, size = excluded.size, "
             "device = excluded.device, sequence = excluded.sequence"},
            {&addVersion,
             "INSERT INTO versions (space, path, mtime, hash, size, device, replaced_ns) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
            {&isNamed,
             "SELECT EXISTS (SELECT 1 FROM entries WHERE hash = ?1) OR EXISTS (SELECT 1 FROM versions WHERE hash = ?1)"},
            {&readCounter, "SELECT sequence FROM counter WHERE id = 1"},
            {&writeCounter, "UPDATE counter SET sequence = ?1 WHERE id = 1"},
            {&listEntries,
             "SELECT path, kind, time, hash, size, device, sequence FROM entries WHERE space = ?1 ORDER BY path"},
            {&entriesSince,
             "SELECT space, path, kind, time, hash, size, device, sequence FROM entries WHERE sequence > ?1 ORDER BY sequence"},
            {&heldTime,
             "SELECT EXISTS (SELECT 1 FROM entries WHERE space = ?1 AND path = ?2 AND kind = 0 AND time = ?3) OR "
             "EXISTS (SELECT 1 FROM versions WHERE space = ?1 AND path = ?2 AND mtime = ?3)"},
            {&listVersions,
             "SELECT path, mtime, hash, size, device, replaced_ns FROM versions WHERE space = ?1 AND path = ?2 "
             "ORDER BY replaced_ns DESC, rowid DESC"},
            {&dropVersions, "DELETE FROM versions WHERE replaced_ns < ?1"},
            {&addToken, "INSERT INTO tokens (name, space, digest) VALUES (?1, ?2, ?3)"},
            {&listTokens, "SELECT name, space FROM tokens ORDER BY name"},
            {&dropToken, "DELETE FROM tokens WHERE name = ?1"},
            {&findToken, "SELECT name, space, digest FROM tokens WHERE digest = ?1"},
        };
        for (const auto& [statement, sql] : statements) {
            if (const std::error_code error = statement->prepare(db.get(), sql))
                return error;
        }
        return {};
    }

    Result<bool> named(const std::string& hash) {
        Use use(isNamed);
        use.bind(1, hash);
        const Result<bool> row = use.step();
        if (!row)
            return row.error();
        return *row && use.integer(0) != 0;
    }

    Result<std::optional<Entry>> current(const std::string& space, const std::string& path) {
        Use use(readEntry);
        use.bind(1, space).bind(2, path);
        const Result<bool> row = use.step();
        if (!row)
            return row.error();
        if (!*row)
            return std::optional<Entry>();
        Result<Entry> entry = entryFrom(use, 0, path);
        if (!entry)
            return entry.error();
        return std::optional<Entry>(std::move(*entry));
    }

    Result<std::int64_t> counter() {
        Use use(readCounter);
        const Result<bool> row = use.step();
        if (!row)
            return row.error();
        if (!*row)
            return StoreError::corrupt;
        return use.integer(0);
    }

    // Removes temporary files and every content that no record names. The caller holds the write
    // lock: contents are written only under it, so nothing found here belongs to a batch still
    // in progress, in this process or another.
    std::error_code sweep() {
        return contents->collectUnnamed([this](const std::string& hash) { return named(hash); });
    }
};

namespace {

// BEGIN IMMEDIATE takes the write lock at once (waiting up to the busy timeout), so a transaction
// never fails half way for want of it. Rolled back unless committed.
class Transaction {
public:
    explicit Transaction(SqliteDatabase& database) : database_(database) {}
    ~Transaction() {
        // SQLite ends a transaction by itself after some failures. A rollback that fails leaves
        // the transaction open, and the next BEGIN reports it.
        if (open_ && !sqlite3_get_autocommit(database_.db.get()))
            (void)Use(database_.rollback).run();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    std::error_code begin() {
        const std::error_code error = Use(database_.begin).run();
        open_ = !error;
        return error;
    }
    std::error_code commit() {
        const std::error_code error = Use(database_.commit).run();
        if (!error)
            open_ = false;
        return error;
    }

private:
    SqliteDatabase& database_;
    bool open_ = false;
};

// Content files a batch wrote, removed unless it commits. Declared after the batch's Transaction,
// so that they go while the write lock is still held: once it is released, another writer may
// write and commit the same content under the same name.
class WrittenContents {
public:
    explicit WrittenContents(FileContents& contents) : contents_(contents) {}
    ~WrittenContents() {
        if (kept_)
            return;
        for (const std::string& hash : hashes_)
            contents_.drop(hash);
    }
    WrittenContents(const WrittenContents&) = delete;
    WrittenContents& operator=(const WrittenContents&) = delete;
    void add(std::string hash) { hashes_.push_back(std::move(hash)); }
    bool empty() const { return hashes_.empty(); }
    void keep() { kept_ = true; }

private:
    FileContents& contents_;
    std::vector<std::string> hashes_;
    bool kept_ = false;
};

// A batch's transaction. A content is counted once a committed record names it: one that is
// named already is not written again, and one written here goes again unless the batch commits.
class SqliteWrite final : public WriteTransaction {
public:
    explicit SqliteWrite(SqliteDatabase& db) : db_(db), transaction_(db), written_(*db.contents) {}
    std::error_code begin() { return transaction_.begin(); }

    Result<std::int64_t> lockSequence() override { return db_.counter(); }  // BEGIN IMMEDIATE holds the lock
    Result<std::optional<Entry>> current(const std::string& space, const std::string& path) override {
        return db_.current(space, path);
    }
    std::error_code holdContent(const Change& change) override {
        const std::string& hash = change.entry.hash;
        const Result<bool> stored = db_.named(hash);
        if (!stored)
            return stored.error();
        if (*stored)
            return {};
        const std::error_code error = db_.contents->adopt(change);
        if (!error)
            written_.add(hash);
        return error;
    }
    std::error_code addVersion(const std::string& space, const Version& replaced) override {
        Use use(db_.addVersion);
        use.bind(1, space)
            .bind(2, replaced.path)
            .bind(3, replaced.mtimeNs)
            .bind(4, replaced.hash)
            .bind(5, static_cast<std::int64_t>(replaced.size))
            .bind(6, replaced.device)
            .bind(7, replaced.replacedNs);
        return use.run();
    }
    std::error_code writeEntry(const std::string& space, const Entry& entry) override {
        Use use(db_.writeEntry);
        use.bind(1, space)
            .bind(2, entry.path)
            .bind(3, std::int64_t{entry.kind == Entry::Kind::file ? fileKind : deletionKind})
            .bind(4, entry.timeNs)
            .bind(5, entry.hash)
            .bind(6, static_cast<std::int64_t>(entry.size))
            .bind(7, entry.device)
            .bind(8, entry.sequence);
        return use.run();
    }
    std::error_code writeSequence(std::int64_t sequence) override {
        Use use(db_.writeCounter);
        use.bind(1, sequence);
        return use.run();
    }
    // One syncfs for every content the batch wrote, just before COMMIT (see apply()).
    std::error_code commit() override {
        if (!written_.empty()) {
            if (const std::error_code error = db_.contents->makeDurable())
                return error;
        }
        if (const std::error_code error = transaction_.commit())
            return error;
        written_.keep();
        return {};
    }

private:
    SqliteDatabase& db_;
    Transaction transaction_;
    WrittenContents written_;  // after the transaction, so that its files go while the lock is held
};

Result<std::int64_t> singleInteger(sqlite3* db, const char* sql) {
    Statement statement;
    if (const std::error_code error = statement.prepare(db, sql))
        return error;
    Use use(statement);
    const Result<bool> row = use.step();
    if (!row)
        return row.error();
    if (!*row)
        return StoreError::corrupt;
    return use.integer(0);
}

// The records name every synced path and hold the token digests: for their owner alone. A file
// or folder that others may read is made private, or refused when it is not ours to change.
std::error_code makePrivate(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return errno == ENOENT ? std::error_code() : systemError();
    if ((status.st_mode & 077) == 0)
        return {};
    if (::chmod(path.c_str(), status.st_mode & 07700) == 0)
        return {};
    return errno == EPERM ? make_error_code(StoreError::notPrivate) : systemError();
}

std::error_code prepareFolders(const fs::path& dataFolder, ContentDisk& disk, SqliteDatabase& database) {
    std::error_code error;
    fs::create_directories(dataFolder, error);
    if (error)
        return error;
    if (!fs::is_directory(dataFolder, error))
        return error ? error : std::make_error_code(std::errc::not_a_directory);
    if ((error = makePrivate(dataFolder)))
        return error;
    // Said plainly here, before SQLite reports it as a database it cannot open.
    if (::access(dataFolder.c_str(), R_OK | W_OK | X_OK) != 0)
        return systemError();

    auto contents = FileContents::open(dataFolder / "contents", disk);
    if (!contents)
        return contents.error();
    database.contents = std::move(*contents);
    return {};
}

std::error_code openDatabase(const fs::path& file, SqliteDatabase& database) {
    // SQLite gives its log and shared-memory files the database file's mode, so the database is
    // made first, for the owner alone. Never opened here once it exists: closing any descriptor
    // of it would drop the locks that this process's other connections hold on it.
    const int made = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (made < 0 && errno != EEXIST)
        return systemError();
    if (made >= 0)
        ::close(made);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        if (const std::error_code error = makePrivate(file.string() + suffix))
            return error;
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(
        file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
        nullptr);
    database.db.reset(db);  // a failed open may still hand back a handle to close
    if (rc != SQLITE_OK)
        return sqliteError(rc);
    sqlite3_busy_timeout(db, busyTimeoutMs);

    // WAL lets a command read while the server writes. FULL syncs the log at every commit: a
    // device told that a change was recorded must not see it lost to a power cut, or a deletion
    // would come back from the devices that still hold the file.
    Statement journal;
    if (const std::error_code error = journal.prepare(db, "PRAGMA journal_mode = WAL"))
        return error;
    {
        Use use(journal);
        const Result<bool> row = use.step();
        if (!row)
            return row.error();
        if (!*row || use.text(0) != "wal")
            return sqliteError(SQLITE_CANTOPEN);
    }
    if (const std::error_code error = execute(db, "PRAGMA synchronous = FULL"))
        return error;

    if (const std::error_code error = execute(db, "BEGIN IMMEDIATE"))
        return error;
    const Result<std::int64_t> version = singleInteger(db, "PRAGMA user_version");
    std::error_code error = version.error();
    if (!error && *version > schemaVersion)
        error = StoreError::newerStore;
    if (!error && *version == 0)
        error = execute(db, schema);
    if (!error)
        error = execute(db, "COMMIT");
    if (error) {
        if (!sqlite3_get_autocommit(db))
            (void)execute(db, "ROLLBACK");
        return error;
    }
    return database.prepareAll();
}

}  // namespace

SqliteStore::SqliteStore(std::unique_ptr<SqliteDatabase> database) : db_(std::move(database)) {}

SqliteStore::~SqliteStore() = default;

Result<std::unique_ptr<SqliteStore>> SqliteStore::open(const fs::path& dataFolder, ContentDisk& disk) {
    auto database = std::make_unique<SqliteDatabase>();
    if (const std::error_code error = prepareFolders(dataFolder, disk, *database))
        return error;
    if (const std::error_code error = openDatabase(dataFolder / "store.db", *database))
        return error;
    {
        Transaction transaction(*database);
        if (const std::error_code error = transaction.begin())
            return error;
        if (const std::error_code error = database->sweep())
            return error;
        if (const std::error_code error = transaction.commit())
            return error;
    }
    return std::unique_ptr<SqliteStore>(new SqliteStore(std::move(database)));
}

// --- Tokens ---

std::error_code SqliteStore::addToken(const std::string& name, const std::string& space, const std::string& digest) {
    if (!ChangeCheck::isSha256Hex(digest))
        return StoreError::badHash;
    std::lock_guard lock(mutex_);
    Use use(db_->addToken);
    use.bind(1, name).bind(2, space).bind(3, digest);
    const std::error_code error = use.run();
    if (isSqlite(error, SQLITE_CONSTRAINT_PRIMARYKEY))
        return std::make_error_code(std::errc::file_exists);
    return error;
}

Result<std::vector<TokenRecord>> SqliteStore::listTokens() {
    std::lock_guard lock(mutex_);
    Use use(db_->listTokens);
    std::vector<TokenRecord> tokens;
    for (;;) {
        const Result<bool> row = use.step();
        if (!row)
            return row.error();
        if (!*row)
            return tokens;
        tokens.push_back({use.text(0), use.text(1)});
    }
}

Result<bool> SqliteStore::revokeToken(const std::string& name) {
    std::lock_guard lock(mutex_);
    Use use(db_->dropToken);
    use.bind(1, name);
    if (const std::error_code error = use.run())
        return error;
    return sqlite3_changes(db_->db.get()) > 0;
}

Result<std::optional<TokenRecord>> SqliteStore::findToken(const std::string& digest) {
    std::lock_guard lock(mutex_);
    Use use(db_->findToken);
    use.bind(1, digest);
    const Result<bool> row = use.step();
    if (!row)
        return row.error();
    // The lookup itself goes by an index and so takes time that depends on the digest. That
    // tells an attacker about digests, which do not help forge a token; the comparison that
    // grants access is constant-time all the same.
    if (!*row || !Tokens::equal(use.text(2), digest))
        return std::optional<TokenRecord>();
    return std::optional<TokenRecord>(TokenRecord{use.text(0), use.text(1)});
}

// --- Files ---

// Contents are made durable for a whole batch by one syncfs() just before COMMIT, in place of an
// fdatasync per file and per folder: on ext4 each of those waits for a journal commit and a
// cache flush, which caps a batch of small files at a few hundred per second. Writing a content
// under its final name before it is durable is safe because a content counts as stored only when
// a committed record names it: a batch checks that (not whether the file exists) to skip a write,
// and the sweep at open removes what a crash left unnamed. syncfs reports write-back errors
// since Linux 5.8.
Result<std::vector<ChangeResult>> SqliteStore::apply(std::span<const Change> changes) {
    if (const std::error_code error = ChangeCheck::check(changes))
        return error;
    if (changes.empty())
        return std::vector<ChangeResult>();
    std::lock_guard lock(mutex_);
    SqliteWrite transaction(*db_);
    if (const std::error_code error = transaction.begin())
        return error;
    return applyBatch(transaction, changes);
}

Result<std::vector<Entry>> SqliteStore::entries(const std::string& space) {
    std::lock_guard lock(mutex_);
    Use use(db_->listEntries);
    use.bind(1, space);
    std::vector<Entry> entries;
    for (;;) {
        const Result<bool> row = use.step();
        if (!row)
            return row.error();
        if (!*row)
            return entries;
        Result<Entry> entry = entryFrom(use, 1, use.text(0));
        if (!entry)
            return entry.error();
        entries.push_back(std::move(*entry));
    }
}

Result<std::optional<Entry>> SqliteStore::entry(const std::string& space, const std::string& path) {
    std::lock_guard lock(mutex_);
    return db_->current(space, path);
}

Result<bool> SqliteStore::heldTime(const std::string& space, const std::string& path, std::int64_t mtimeNs) {
    std::lock_guard lock(mutex_);
    Use use(db_->heldTime);
    use.bind(1, space).bind(2, path).bind(3, mtimeNs);
    const Result<bool> row = use.step();
    if (!row)
        return row.error();
    return *row && use.integer(0) != 0;
}

// No lock: the file is named by its content, so it never changes once written.
Result<std::unique_ptr<ContentReader>> SqliteStore::openContent(const std::string& hash) {
    return db_->contents->read(hash);
}

Result<std::unique_ptr<StagedContent>> SqliteStore::stage() { return db_->contents->stage(); }

Result<std::vector<std::pair<std::string, Entry>>> SqliteStore::changesSince(std::int64_t sequence) {
    std::lock_guard lock(mutex_);
    Use use(db_->entriesSince);
    use.bind(1, sequence);
    std::vector<std::pair<std::string, Entry>> changes;
    for (;;) {
        const Result<bool> row = use.step();
        if (!row)
            return row.error();
        if (!*row)
            return changes;
        Result<Entry> entry = entryFrom(use, 2, use.text(1));
        if (!entry)
            return entry.error();
        changes.emplace_back(use.text(0), std::move(*entry));
    }
}

Result<std::int64_t> SqliteStore::lastSequence() {
    std::lock_guard lock(mutex_);
    return db_->counter();
}

// --- Versions ---

Result<std::vector<Version>> SqliteStore::versions(const std::string& space, const std::string& path) {
    std::lock_guard lock(mutex_);
    Use use(db_->listVersions);
    use.bind(1, space).bind(2, path);
    std::vector<Version> versions;
    for (;;) {
        const Result<bool> row = use.step();
        if (!row)
            return row.error();
        if (!*row)
            return versions;
        versions.push_back({use.text(0), use.integer(1), use.text(2), static_cast<std::uint64_t>(use.integer(3)),
                            use.text(4), use.integer(5)});
    }
}

std::error_code SqliteStore::collect(std::int64_t cutoffNs) {
    std::lock_guard lock(mutex_);
    Transaction transaction(*db_);
    if (const std::error_code error = transaction.begin())
        return error;
    {
        Use use(db_->dropVersions);
        use.bind(1, cutoffNs);
        if (const std::error_code error = use.run())
            return error;
    }
    // Contents go only after the versions that named them are gone for good, yet still under
    // the write lock; a failed COMMIT must not leave records naming files already removed, so
    // the sweep runs in a transaction of its own.
    if (const std::error_code error = transaction.commit())
        return error;
    Transaction sweeping(*db_);
    if (const std::error_code error = sweeping.begin())
        return error;
    if (const std::error_code error = db_->sweep())
        return error;
    return sweeping.commit();
}

}  // namespace zarnith::server
