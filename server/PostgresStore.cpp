// SPDX-License-Identifier: Apache-2.0
#include "server/PostgresStore.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <chrono>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "protocol/Sha256.h"
#include "server/ChangeBatch.h"
#include "server/ChangeCheck.h"
#include "server/Postgres.h"
#include "server/PostgresContents.h"
#include "server/ServerLog.h"
#include "server/Tokens.h"

namespace zarnith::server {

namespace {

using Postgres::Parameters;
using Postgres::Statement;

// Each step takes the layout from the version before it to its own; step i makes version i + 1.
//
// Entries and versions are found by `key`, the SHA-256 of space and path: a path may be longer
// than an index entry can be. Contents are split into pieces kept out of line and uncompressed,
// as most are compressed already. Every write to entries announces itself on "zarnith_changes"
// (NOTIFY takes at most 8000 bytes, so a long path is left out: listeners read the table anyway).
constexpr const char* migrations[] = {
    R"sql(
CREATE TABLE tokens (
    name text PRIMARY KEY,
    space text NOT NULL,
    digest text NOT NULL UNIQUE
);
CREATE TABLE counter (
    id integer PRIMARY KEY CHECK (id = 1),
    sequence bigint NOT NULL
);
INSERT INTO counter VALUES (1, 0);
CREATE TABLE contents (
    hash text COLLATE "C" PRIMARY KEY,
    size bigint NOT NULL
);
CREATE TABLE content_pieces (
    hash text COLLATE "C" NOT NULL REFERENCES contents ON DELETE CASCADE,
    piece integer NOT NULL,
    data bytea NOT NULL,
    PRIMARY KEY (hash, piece)
);
ALTER TABLE content_pieces ALTER COLUMN data SET STORAGE EXTERNAL;
CREATE TABLE entries (
    key text COLLATE "C" PRIMARY KEY,
    space text NOT NULL,
    path text NOT NULL,
    kind smallint NOT NULL CHECK (kind IN (0, 1)),
    time bigint NOT NULL,
    hash text COLLATE "C" NOT NULL,
    size bigint NOT NULL,
    device text NOT NULL,
    sequence bigint NOT NULL UNIQUE
);
CREATE INDEX entries_by_space ON entries (space);
CREATE INDEX entries_by_hash ON entries (hash);
CREATE TABLE versions (
    id bigserial PRIMARY KEY,
    key text COLLATE "C" NOT NULL,
    space text NOT NULL,
    path text NOT NULL,
    mtime bigint NOT NULL,
    hash text COLLATE "C" NOT NULL,
    size bigint NOT NULL,
    device text NOT NULL,
    replaced_ns bigint NOT NULL
);
CREATE INDEX versions_by_key ON versions (key, mtime);
CREATE INDEX versions_by_hash ON versions (hash);
CREATE INDEX versions_by_age ON versions (replaced_ns);
CREATE FUNCTION zarnith_announce() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    payload text := json_build_object('space', NEW.space, 'path', NEW.path, 'sequence', NEW.sequence)::text;
BEGIN
    IF octet_length(payload) > 7900 THEN
        payload := json_build_object('sequence', NEW.sequence)::text;
    END IF;
    PERFORM pg_notify('zarnith_changes', payload);
    RETURN NULL;
END $$;
CREATE TRIGGER entries_announce AFTER INSERT OR UPDATE ON entries
    FOR EACH ROW EXECUTE FUNCTION zarnith_announce();
)sql",
};
// migrate() runs migrations[v] for each stored version v below schemaVersion. Tying the array size
// to that constant makes adding a step without raising the version, or the other way round, fail
// to compile.
static_assert(std::size(migrations) == PostgresStore::schemaVersion);

// Any number that no other program is likely to lock by: held while a migration runs.
constexpr const char* migrationLock = "SELECT pg_advisory_xact_lock(7368626901)";

// Values of the entries.kind column. The migration's CHECK (kind IN (0, 1)) and entryFrom both
// accept only these two.
constexpr int fileKind = 0;
constexpr int deletionKind = 1;
// How long the listener waits for news before it asks whether the database is still there.
constexpr auto livenessInterval = std::chrono::seconds(5);
// Cap on the listener's doubling pause: 100, 200, 400, 800, 1600 and 3200 ms, then 5000 ms from
// then on.
constexpr auto longestReconnectPause = std::chrono::seconds(5);

namespace sql {
// Transaction control is also written as prepared statements, so it goes through run() like any
// other query.
constexpr Statement begin{"begin", "BEGIN"};
constexpr Statement commit{"commit", "COMMIT"};
constexpr Statement rollback{"rollback", "ROLLBACK"};
// zarnith_schema is made by migrate() with a boolean key that must be true, so it holds at most
// one row.
constexpr Statement schemaVersion{"schema_version", "SELECT version FROM zarnith_schema"};
constexpr Statement readEntry{"read_entry",
                              "SELECT kind, time, hash, size, device, sequence FROM entries WHERE key = $1"};
// Upsert by key. Because key is derived from space and path, a conflicting row already has the
// same space and path, so only the other columns are replaced. Both the insert and the update fire
// the announcing trigger.
constexpr Statement writeEntry{
    "write_entry",
    "INSERT INTO entries (key, space, path, kind, time, hash, size, device, sequence) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (key) DO UPDATE SET "
    "kind = excluded.kind, time = excluded.time, hash = excluded.hash, size = excluded.size, "
    "device = excluded.device, sequence = excluded.sequence"};
constexpr Statement addVersion{"add_version",
                               "INSERT INTO versions (key, space, path, mtime, hash, size, device, replaced_ns) "
                               "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)"};
// FOR UPDATE holds the counter row's lock until the transaction ends. That makes writers on every
// instance wait for each other between this statement and their commit.
constexpr Statement lockCounter{"lock_counter", "SELECT sequence FROM counter WHERE id = 1 FOR UPDATE"};
// Takes no lock, so it sees only the last committed sequence and may trail a batch in progress.
constexpr Statement readCounter{"read_counter", "SELECT sequence FROM counter WHERE id = 1"};
constexpr Statement writeCounter{"write_counter", "UPDATE counter SET sequence = $1 WHERE id = 1"};
// COLLATE "C" orders paths by bytes, whatever the database's locale is.
constexpr Statement listEntries{
    "list_entries",
    "SELECT path, kind, time, hash, size, device, sequence FROM entries WHERE space = $1 ORDER BY path COLLATE \"C\""};
// Strictly greater, and sequence is UNIQUE in entries, so the order is total and a caller can
// resume from the last sequence it saw.
constexpr Statement entriesSince{
    "entries_since",
    "SELECT space, path, kind, time, hash, size, device, sequence FROM entries WHERE sequence > $1 ORDER BY sequence"};
// True when the current entry is a file (kind 0; deletions are excluded) with this time, or when
// any kept version has this mtime. Always one boolean row, which reads "t" or "f" in text format.
constexpr Statement heldTime{"held_time",
                             "SELECT EXISTS (SELECT 1 FROM entries WHERE key = $1 AND kind = 0 AND time = $2) OR "
                             "EXISTS (SELECT 1 FROM versions WHERE key = $1 AND mtime = $2)"};
// Newest replacement first. id breaks ties between equal replaced_ns, so of two versions replaced
// at once the one inserted later comes first.
constexpr Statement listVersions{
    "list_versions",
    "SELECT path, mtime, hash, size, device, replaced_ns FROM versions WHERE key = $1 ORDER BY replaced_ns DESC, id DESC"};
// Strictly older than the cutoff, so a version replaced exactly at the cutoff is kept.
constexpr Statement dropVersions{"drop_versions", "DELETE FROM versions WHERE replaced_ns < $1"};
// name is the key and digest is UNIQUE, so a duplicate of either fails with SQLSTATE 23505.
constexpr Statement addToken{"add_token", "INSERT INTO tokens (name, space, digest) VALUES ($1, $2, $3)"};
constexpr Statement listTokens{"list_tokens", "SELECT name, space FROM tokens ORDER BY name"};
constexpr Statement dropToken{"drop_token", "DELETE FROM tokens WHERE name = $1"};
constexpr Statement findToken{"find_token", "SELECT name, space, digest FROM tokens WHERE digest = $1"};
}  // namespace sql

// Neither a space nor a path can hold a zero byte: the database's text has none.
std::string keyOf(std::string_view space, std::string_view path) {
    // The zero byte separates space from path, so ("ab", "c") and ("a", "bc") hash differently.
    // The key's length is that of the digest, however long the path is.
    std::string joined;
    joined.reserve(space.size() + 1 + path.size());
    joined.append(space).push_back('\0');
    joined.append(path);
    return Sha256::of(joined);
}

// An entry from the columns kind, time, hash, size, device, sequence starting at `first`.
Result<Entry> entryFrom(const Postgres::Rows& rows, int row, int first, std::string path) {
    // first is where kind sits in the row: 0 in currentEntry, 1 in entries() after path, and 2 in
    // changesSince() after space and path.
    Entry entry;
    const std::int64_t kind = rows.integer(row, first);
    // Any other stored kind is reported as corruption rather than guessed.
    if (kind != fileKind && kind != deletionKind)
        return StoreError::corrupt;
    entry.kind = kind == fileKind ? Entry::Kind::file : Entry::Kind::deletion;
    entry.path = std::move(path);
    entry.timeNs = rows.integer(row, first + 1);
    entry.hash = rows.text(row, first + 2);
    // Sizes are stored as bigint and read back as unsigned.
    entry.size = static_cast<std::uint64_t>(rows.integer(row, first + 3));
    entry.device = rows.text(row, first + 4);
    entry.sequence = rows.integer(row, first + 5);
    return entry;
}

// Rolled back unless committed; a connection that broke meanwhile rolled back by itself.
class Transaction {
public:
    // Only holds a reference; the connection must outlive the Transaction.
    explicit Transaction(Postgres::Connection& db) : db_(db) {}
    // A broken connection already aborted its transaction on the server. Skipping the ROLLBACK
    // then also avoids run() reconnecting only to roll back in a new session.
    ~Transaction() {
        if (open_ && db_.isConnected())
            (void)db_.run(sql::rollback);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // open_ is set only when BEGIN succeeded, so a failed begin triggers no ROLLBACK.
    std::error_code begin() {
        const auto began = db_.run(sql::begin);
        open_ = began.ok();
        return began.error();
    }
    // open_ is cleared before COMMIT, so the destructor never sends ROLLBACK after a commit
    // attempt, whether it succeeded or not.
    std::error_code commit() {
        open_ = false;
        return db_.run(sql::commit).error();
    }

private:
    Postgres::Connection& db_;
    bool open_ = false;
};

// Returns the stored version, 0 when the table is missing. Any other failure is passed on.
Result<int> readSchemaVersion(Postgres::Connection& db) {
    const auto rows = db.run(sql::schemaVersion);
    if (!rows) {
        // No table yet: nothing was ever migrated.
        if (rows.error() == Postgres::errorFromState("42P01"))
            return 0;
        return rows.error();
    }
    // migrate() leaves exactly one row, so anything else means the table was changed outside it.
    if (rows->count() != 1)
        return StoreError::corrupt;
    return static_cast<int>(rows->integer(0, 0));
}

// Looks up by the derived key. The caller's path is put into the entry, since the query does not
// return it.
Result<std::optional<Entry>> currentEntry(Postgres::Connection& db, const std::string& space, const std::string& path) {
    const auto rows = db.run(sql::readEntry, Parameters().text(keyOf(space, path)));
    if (!rows)
        return rows.error();
    if (rows->count() == 0)
        return std::optional<Entry>();
    Result<Entry> entry = entryFrom(*rows, 0, 0, path);
    if (!entry)
        return entry.error();
    return std::optional<Entry>(std::move(*entry));
}

}  // namespace

// contents_ gets its own reading connection on the same URL, so content reads do not wait behind
// mutex_ while a batch holds db_.
PostgresStore::PostgresStore(std::string url, std::unique_ptr<Postgres::Connection> connection)
    : url_(std::move(url)), db_(std::move(connection)), contents_(std::make_unique<PostgresContents>(url_)) {}

// stopping_ is set before the eventfd is written, so the listener, woken from poll, sees it and
// leaves its loop. The descriptor is closed only after join, so the thread never polls a closed
// descriptor.
PostgresStore::~PostgresStore() {
    if (listener_.joinable()) {
        stopping_ = true;
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        listener_.join();
    }
    if (wake_ >= 0)
        ::close(wake_);
}

// Opens only a store whose version equals schemaVersion exactly; it never migrates. detail gets
// the database's message only for connection and query failures. A version mismatch is told by the
// error alone.
Result<std::unique_ptr<PostgresStore>> PostgresStore::open(const std::string& url, std::string& detail) {
    auto connection = std::make_unique<Postgres::Connection>(url);
    if (const std::error_code error = connection->connect()) {
        detail = connection->lastMessage();
        return error;
    }
    const Result<int> version = readSchemaVersion(*connection);
    if (!version) {
        detail = connection->lastMessage();
        return version.error();
    }
    if (*version > schemaVersion)
        return StoreError::newerStore;
    if (*version < schemaVersion)
        return StoreError::olderStore;
    return std::unique_ptr<PostgresStore>(new PostgresStore(url, std::move(connection)));
}

// Runs in one transaction. The advisory transaction lock is released at commit or rollback, so two
// concurrent migrators run one after the other. Returns the version found. Example: with
// schemaVersion 1 and a new database, it runs migrations[0], sets 1 and returns 0. A current store
// runs no step and returns 1.
Result<int> PostgresStore::migrate(const std::string& url, std::string& detail) {
    Postgres::Connection db(url);
    // Copies the connection's last message into detail before the error is returned.
    const auto failed = [&](std::error_code error) -> Result<int> {
        detail = db.lastMessage();
        return error;
    };
    if (const std::error_code error = db.connect())
        return failed(error);
    Transaction transaction(db);
    if (const std::error_code error = transaction.begin())
        return failed(error);
    // The lock is taken first, so a second migrator waits before it even looks at the schema
    // table.
    for (const char* step : {migrationLock,
                             "CREATE TABLE IF NOT EXISTS zarnith_schema ("
                             "  one boolean PRIMARY KEY DEFAULT true CHECK (one), version integer NOT NULL)",
                             "INSERT INTO zarnith_schema (version) VALUES (0) ON CONFLICT DO NOTHING"}) {
        if (const auto done = db.execute(step); !done)
            return failed(done.error());
    }
    const Result<int> before = readSchemaVersion(db);
    if (!before)
        return failed(before.error());
    // A newer store is left as it is: the destructor rolls the transaction back.
    if (*before > schemaVersion)
        return StoreError::newerStore;
    for (int version = *before; version < schemaVersion; ++version) {
        if (const auto done = db.execute(migrations[version]); !done)
            return failed(done.error());
    }
    // Plain SQL with the number joined in, because execute() takes no parameters.
    const std::string setVersion = "UPDATE zarnith_schema SET version = " + std::to_string(schemaVersion);
    if (const auto done = db.execute(setVersion.c_str()); !done)
        return failed(done.error());
    if (const std::error_code error = transaction.commit())
        return failed(error);
    return *before;
}

// --- Tokens ---

std::error_code PostgresStore::addToken(const std::string& name, const std::string& space, const std::string& digest) {
    // Checked before the lock and the query, so a malformed digest never reaches the database.
    if (!ChangeCheck::isSha256Hex(digest))
        return StoreError::badHash;
    // mutex_ guards db_: one connection serves every thread of the store, one call at a time.
    std::lock_guard lock(mutex_);
    const auto added = db_->run(sql::addToken, Parameters().text(name).text(space).text(digest));
    // A duplicate name or a duplicate digest both become file_exists.
    if (added.error() == Postgres::errorFromState("23505"))
        return std::make_error_code(std::errc::file_exists);
    return added.error();
}

// Returns names and spaces only; digests never leave the database here.
Result<std::vector<TokenRecord>> PostgresStore::listTokens() {
    std::lock_guard lock(mutex_);
    const auto rows = db_->run(sql::listTokens);
    if (!rows)
        return rows.error();
    std::vector<TokenRecord> tokens;
    for (int row = 0; row < rows->count(); ++row)
        tokens.push_back({rows->text(row, 0), rows->text(row, 1)});
    return tokens;
}

// A name that does not exist yields false, not an error.
Result<bool> PostgresStore::revokeToken(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto dropped = db_->run(sql::dropToken, Parameters().text(name));
    if (!dropped)
        return dropped.error();
    return dropped->affected() > 0;
}

// digest is UNIQUE, so at most one row comes back.
Result<std::optional<TokenRecord>> PostgresStore::findToken(const std::string& digest) {
    std::lock_guard lock(mutex_);
    const auto rows = db_->run(sql::findToken, Parameters().text(digest));
    if (!rows)
        return rows.error();
    // As in the embedded store: the index lookup may tell about digests, the comparison that
    // grants access does not.
    if (rows->count() != 1 || !Tokens::equal(rows->view(0, 2), digest))
        return std::optional<TokenRecord>();
    return std::optional<TokenRecord>(TokenRecord{rows->text(0, 0), rows->text(0, 1)});
}

// --- Files ---

namespace {

// A batch's transaction: its contents are claimed before it takes the counter's lock (see
// apply()), so holding one is already done.
class PostgresWrite final : public WriteTransaction {
public:
    // transaction_ rolls back when this object is destroyed unless commit() ran.
    explicit PostgresWrite(Postgres::Connection& db) : db_(db), transaction_(db) {}
    std::error_code begin() { return transaction_.begin(); }

    // Takes the counter's row lock, held to commit, and returns the last sequence used.
    Result<std::int64_t> lockSequence() override {
        const auto counter = db_.run(sql::lockCounter);
        if (!counter)
            return counter.error();
        if (counter->count() != 1)
            return StoreError::corrupt;
        return counter->integer(0, 0);
    }
    Result<std::optional<Entry>> current(const std::string& space, const std::string& path) override {
        return currentEntry(db_, space, path);
    }
    // Claims are all made in claimContents. This only reports hashes that a change without a
    // source named but the database lacked.
    std::error_code holdContent(const Change& change) override {
        return missing_.contains(change.entry.hash) ? make_error_code(StoreError::contentMissing) : std::error_code();
    }
    // The key is recomputed from the space and the replaced path, as entries use.
    std::error_code addVersion(const std::string& space, const Version& replaced) override {
        return db_
            .run(sql::addVersion, Parameters()
                                      .text(keyOf(space, replaced.path))
                                      .text(space)
                                      .text(replaced.path)
                                      .integer(replaced.mtimeNs)
                                      .text(replaced.hash)
                                      .integer(static_cast<std::int64_t>(replaced.size))
                                      .text(replaced.device)
                                      .integer(replaced.replacedNs))
            .error();
    }
    std::error_code writeEntry(const std::string& space, const Entry& entry) override {
        return db_
            .run(sql::writeEntry, Parameters()
                                      .text(keyOf(space, entry.path))
                                      .text(space)
                                      .text(entry.path)
                                      .integer(entry.kind == Entry::Kind::file ? fileKind : deletionKind)
                                      .integer(entry.timeNs)
                                      .text(entry.hash)
                                      .integer(static_cast<std::int64_t>(entry.size))
                                      .text(entry.device)
                                      .integer(entry.sequence))
            .error();
    }
    // Written inside the transaction, so the new sequence becomes visible at commit together with
    // the entries that use it.
    std::error_code writeSequence(std::int64_t sequence) override {
        return db_.run(sql::writeCounter, Parameters().integer(sequence)).error();
    }
    std::error_code commit() override { return transaction_.commit(); }

    // The first phase, before lockSequence(): each content once, in the order of the hashes, one
    // with a source before one without.
    std::error_code claimContents(std::span<const Change> changes) {
        // Deletions carry no content, so only file changes are claimed.
        std::vector<const Change*> files;
        for (const Change& change : changes) {
            if (change.entry.kind == Entry::Kind::file)
                files.push_back(&change);
        }
        const auto sourced = [](const Change* change) { return change->staged || change->bytes; };
        // Within one hash, a change with a source sorts before one without. Example: a staged
        // change and a source-less change both naming h end up as [staged, source-less].
        std::sort(files.begin(), files.end(), [&](const Change* a, const Change* b) {
            return a->entry.hash != b->entry.hash ? a->entry.hash < b->entry.hash : sourced(a) && !sourced(b);
        });
        // std::unique keeps the first of each run of equal hashes, which is the sourced change
        // when there is one. So a content that the batch itself supplies is stored rather than
        // reported missing.
        files.erase(std::unique(files.begin(), files.end(),
                                [](const Change* a, const Change* b) { return a->entry.hash == b->entry.hash; }),
                    files.end());
        for (const Change* file : files) {
            const Result<bool> held = PostgresContents::claim(db_, *file);
            if (!held)
                return held.error();
            // false comes only from a change without a source whose content the database lacks.
            // holdContent later turns that into contentMissing.
            if (!*held)
                missing_.insert(file->entry.hash);
        }
        return {};
    }

private:
    Postgres::Connection& db_;
    Transaction transaction_;
    std::set<std::string> missing_;  // what changes without a source named and the database lacks
};

}  // namespace

// Two phases in one transaction. Contents first, in the order of their hashes, so that two
// instances claiming the same contents never wait for each other in a circle. Then the counter's
// row lock, held to the commit, which makes deciding serial across every instance: sequence
// numbers commit in their order (a reader of changesSince never sees a later one before an
// earlier), and two puts of one path, whichever instances took them, meet one after the other.
Result<std::vector<ChangeResult>> PostgresStore::apply(std::span<const Change> changes) {
    // Validated before any lock or transaction. An empty batch touches the database not at all.
    if (const std::error_code error = ChangeCheck::check(changes))
        return error;
    if (changes.empty())
        return std::vector<ChangeResult>();

    // Held for the whole transaction, so no other call on this store uses db_ between BEGIN and
    // COMMIT.
    std::lock_guard lock(mutex_);
    PostgresWrite transaction(*db_);
    if (const std::error_code error = transaction.begin())
        return error;
    if (const std::error_code error = transaction.claimContents(changes))
        return error;
    // Whatever applyBatch returns, the transaction object is destroyed here, which rolls back
    // unless commit() ran.
    return applyBatch(transaction, changes);
}

// Rows come back in byte order of path. Each entry is read from column 1 on, after the path.
Result<std::vector<Entry>> PostgresStore::entries(const std::string& space) {
    std::lock_guard lock(mutex_);
    const auto rows = db_->run(sql::listEntries, Parameters().text(space));
    if (!rows)
        return rows.error();
    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(rows->count()));
    for (int row = 0; row < rows->count(); ++row) {
        Result<Entry> entry = entryFrom(*rows, row, 1, rows->text(row, 0));
        if (!entry)
            return entry.error();
        entries.push_back(std::move(*entry));
    }
    return entries;
}

Result<std::optional<Entry>> PostgresStore::entry(const std::string& space, const std::string& path) {
    std::lock_guard lock(mutex_);
    return currentEntry(*db_, space, path);
}

// Reads the single boolean row; "t" is true in text format.
Result<bool> PostgresStore::heldTime(const std::string& space, const std::string& path, std::int64_t mtimeNs) {
    std::lock_guard lock(mutex_);
    const auto rows = db_->run(sql::heldTime, Parameters().text(keyOf(space, path)).integer(mtimeNs));
    if (!rows)
        return rows.error();
    return rows->count() == 1 && rows->view(0, 0) == "t";
}

// Does not take mutex_: contents_ has its own connection and its own lock.
Result<std::unique_ptr<ContentReader>> PostgresStore::openContent(const std::string& hash) {
    return contents_->read(hash);
}

// The system's temporary folder: apply() copies the content into the database from there.
Result<std::unique_ptr<StagedContent>> PostgresStore::stage() { return PostgresContents::stage(); }

// Column 0 is the space and column 1 the path. The entry fields start at column 2.
Result<std::vector<std::pair<std::string, Entry>>> PostgresStore::changesSince(std::int64_t sequence) {
    std::lock_guard lock(mutex_);
    const auto rows = db_->run(sql::entriesSince, Parameters().integer(sequence));
    if (!rows)
        return rows.error();
    std::vector<std::pair<std::string, Entry>> changes;
    changes.reserve(static_cast<std::size_t>(rows->count()));
    for (int row = 0; row < rows->count(); ++row) {
        Result<Entry> entry = entryFrom(*rows, row, 2, rows->text(row, 1));
        if (!entry)
            return entry.error();
        changes.emplace_back(rows->text(row, 0), std::move(*entry));
    }
    return changes;
}

// Without the counter lock this is the last committed sequence, so it may trail a batch still
// running.
Result<std::int64_t> PostgresStore::lastSequence() {
    std::lock_guard lock(mutex_);
    const auto rows = db_->run(sql::readCounter);
    if (!rows)
        return rows.error();
    if (rows->count() != 1)
        return StoreError::corrupt;
    return rows->integer(0, 0);
}

// --- Versions ---

Result<std::vector<Version>> PostgresStore::versions(const std::string& space, const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto rows = db_->run(sql::listVersions, Parameters().text(keyOf(space, path)));
    if (!rows)
        return rows.error();
    std::vector<Version> versions;
    for (int row = 0; row < rows->count(); ++row)
        versions.push_back({rows->text(row, 0), rows->integer(row, 1), rows->text(row, 2),
                            static_cast<std::uint64_t>(rows->integer(row, 3)), rows->text(row, 4),
                            rows->integer(row, 5)});
    return versions;
}

// Versions are dropped first, inside the same transaction, so contents that only those versions
// named count as unnamed for collectUnnamed. Reversing the order would keep them until the next
// collection.
std::error_code PostgresStore::collect(std::int64_t cutoffNs) {
    std::lock_guard lock(mutex_);
    Transaction transaction(*db_);
    if (const std::error_code error = transaction.begin())
        return error;
    if (const auto dropped = db_->run(sql::dropVersions, Parameters().integer(cutoffNs)); !dropped)
        return dropped.error();
    if (const std::error_code error = PostgresContents::collectUnnamed(*db_))
        return error;
    return transaction.commit();
}

// --- Watching ---

void PostgresStore::watch(StoreSignals signals) {
    // While a listener runs, a second call does nothing.
    if (listener_.joinable())
        return;
    // Without an eventfd no listener starts: the destructor would have nothing to wake it with.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        ServerLog::event("store-error", {{"during", "listening"}, {"error", "no eventfd; changes are polled"}});
        return;
    }
    // The thread uses this, so the destructor joins it before any member goes away.
    listener_ = std::thread([this, signals = std::move(signals)] { listen(signals); });
}

// Its own connection, on LISTEN. A connection lost is said at once; the listener then tries again,
// ever less often, and says when it is back, with a catch-up on what it may have missed.
void PostgresStore::listen(StoreSignals signals) {
    // A connection of its own, because LISTEN ties notifications to one session and db_ is shared
    // under mutex_.
    Postgres::Connection db(url_);
    bool reachable = true;
    auto pause = std::chrono::milliseconds(100);
    // Polls the eventfd and, when fd is not negative, the socket. It returns true only for socket
    // events, including hang-ups and errors. With fd −1 it is a sleep that the destructor's write
    // cuts short.
    const auto wait = [this](int fd, std::chrono::milliseconds timeout) {
        pollfd watched[2] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}};
        const int ready = ::poll(watched, fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
        return ready > 0 && (watched[1].revents != 0);
    };
    // Disconnects every time, but only the first loss of an outage is logged and signalled;
    // exchange makes later calls return early.
    const auto lost = [&](const std::string& reason) {
        db.disconnect();
        if (!std::exchange(reachable, false))
            return;
        ServerLog::event("store-lost", {{"error", Postgres::oneLine(reason)}});
        signals.reachability(false);
    };

    while (!stopping_) {
        if (!db.isConnected()) {
            // Either failure counts as a loss; the loop retries after the pause.
            if (db.connect() || !db.execute("LISTEN zarnith_changes")) {
                lost(db.lastMessage());
                wait(-1, pause);
                // Doubles the pause up to longestReconnectPause.
                pause = std::min<std::chrono::milliseconds>(pause * 2, longestReconnectPause);
                continue;
            }
            // A successful connection resets the back-off for the next outage.
            pause = std::chrono::milliseconds(100);
            // reachable starts true, so the first connect logs nothing. Only a return after a loss
            // is told.
            if (!std::exchange(reachable, true)) {
                ServerLog::event("store-back");
                signals.reachability(true);
            }
            // Notifications sent while nobody listened are gone, so every new connection, the
            // first included, tells listeners to catch up by reading the table.
            signals.changed();
        }
        // Waits up to livenessInterval for data or the destructor's wake-up.
        const bool readable = wait(PQsocket(db.handle()), livenessInterval);
        if (stopping_)
            break;
        // Nothing arrived in the interval, so a trivial query checks that the database still
        // answers; a failure counts as a loss.
        if (!readable) {
            if (!db.execute("SELECT 1"))
                lost(db.lastMessage());
            continue;
        }
        // Reads whatever the socket holds; 0 means the read failed.
        if (!PQconsumeInput(db.handle())) {
            lost(PQerrorMessage(db.handle()));
            continue;
        }
        bool changed = false;
        // Payloads are not read. Any number of notifications waiting at once becomes a single
        // changed() call.
        while (PGnotify* notice = PQnotifies(db.handle())) {
            changed = true;
            PQfreemem(notice);
        }
        if (changed)
            signals.changed();
        // A socket that became readable because the server closed it shows up here as a bad
        // status.
        if (!db.isConnected())
            lost(PQerrorMessage(db.handle()));
    }
}

}  // namespace zarnith::server
