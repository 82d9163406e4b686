// SPDX-License-Identifier: Apache-2.0
#include "server/PostgresContents.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "server/ChangeCheck.h"
#include "server/Postgres.h"
#include "server/UnnamedFile.h"

namespace zarnith::server {

struct PostgresReading {
    explicit PostgresReading(std::string url) : db(std::move(url)) {}
    std::mutex mutex;
    Postgres::Connection db;
};

namespace {

using Postgres::Parameters;
using Postgres::Statement;

constexpr std::size_t pieceSize = 1024 * 1024;

namespace sql {
// Locks the content's row whether it is new or not, so that a collection running meanwhile
// skips it; says whether it is new, and so still needs its pieces.
constexpr Statement claimContent{"claim_content",
                                 "INSERT INTO contents (hash, size) VALUES ($1, $2) "
                                 "ON CONFLICT (hash) DO UPDATE SET size = contents.size RETURNING (xmax = 0)"};
constexpr Statement lockContent{"lock_content", "SELECT 1 FROM contents WHERE hash = $1 FOR UPDATE"};
constexpr Statement addPiece{"add_piece", "INSERT INTO content_pieces (hash, piece, data) VALUES ($1, $2, $3)"};
constexpr Statement contentSize{"content_size", "SELECT size FROM contents WHERE hash = $1"};
constexpr Statement contentPiece{"content_piece", "SELECT data FROM content_pieces WHERE hash = $1 AND piece = $2"};
// Two steps, so that no content is taken that a transaction is about to name: the first locks
// the unnamed ones that no writer holds; the second, with a newer view, drops those still unnamed.
constexpr Statement lockUnnamed{
    "lock_unnamed",
    "SELECT hash FROM contents c WHERE NOT EXISTS (SELECT 1 FROM entries e WHERE e.hash = c.hash) "
    "AND NOT EXISTS (SELECT 1 FROM versions v WHERE v.hash = c.hash) FOR UPDATE SKIP LOCKED"};
constexpr Statement dropUnnamed{"drop_unnamed",
                                "DELETE FROM contents c WHERE c.hash = ANY (string_to_array($1, ',')) "
                                "AND NOT EXISTS (SELECT 1 FROM entries e WHERE e.hash = c.hash) "
                                "AND NOT EXISTS (SELECT 1 FROM versions v WHERE v.hash = c.hash)"};
}  // namespace sql

// A staged content is copied in a piece at a time.
Result<bool> claimInto(Postgres::Connection& db, const Change& change) {
    const std::string& hash = change.entry.hash;
    const std::uint64_t size = change.entry.size;
    if (!change.staged && !change.bytes) {
        const auto locked = db.run(sql::lockContent, Parameters().text(hash));
        if (!locked)
            return locked.error();
        return locked->count() == 1;
    }
    const auto claimed = db.run(sql::claimContent, Parameters().text(hash).integer(static_cast<std::int64_t>(size)));
    if (!claimed)
        return claimed.error();
    if (claimed->count() != 1)
        return StoreError::corrupt;
    if (claimed->view(0, 0) != "t")
        return true;
    std::string buffer;
    if (change.staged)
        buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, size)));
    // An empty content is one empty piece, so that every content has its first.
    std::int64_t piece = 0;
    std::uint64_t offset = 0;
    do {
        std::string_view data;
        if (change.staged) {
            const Result<std::size_t> got =
                change.staged->readAt(offset, {buffer.data(), std::min<std::size_t>(buffer.size(), size - offset)});
            if (!got)
                return got.error();
            if (*got == 0 && offset < size)
                return StoreError::contentMismatch;  // the staged file is shorter than it said
            data = std::string_view(buffer.data(), *got);
        } else {
            data = std::string_view(*change.bytes).substr(static_cast<std::size_t>(offset), pieceSize);
        }
        if (const auto added = db.run(sql::addPiece, Parameters().text(hash).integer(piece).bytes(data)); !added)
            return added.error();
        offset += data.size();
        ++piece;
    } while (offset < size);
    return true;
}

// Asks for one piece per call on a connection of its own, which it shares with every reader of
// its store; nothing is held between calls, so the reader may outlive the store.
class PieceReader final : public ContentReader {
public:
    PieceReader(std::shared_ptr<PostgresReading> reading, std::string hash, std::uint64_t size)
        : reading_(std::move(reading)), hash_(std::move(hash)), size_(size) {}
    std::uint64_t size() const override { return size_; }
    std::error_code next(std::string& piece) override {
        piece.clear();
        if (read_ >= size_)
            return {};
        bool found = false;
        std::error_code error;
        {
            std::lock_guard lock(reading_->mutex);
            // A connection the database dropped since the last read is made again, once.
            for (int attempt = 0; attempt < 2; ++attempt) {
                found = false;
                error = reading_->db.forEachRow(sql::contentPiece, Parameters().text(hash_).integer(index_),
                                                [&](std::string_view data) {
                                                    found = true;
                                                    if (data.empty() || data.size() > size_ - read_)
                                                        return std::error_code(StoreError::corrupt);
                                                    piece.assign(data);
                                                    return std::error_code();
                                                });
                if (!Postgres::isConnectionError(error))
                    break;
            }
        }
        if (error)
            return error;
        // Collected since it was opened: as good as never stored.
        if (!found)
            return StoreError::contentMissing;
        read_ += piece.size();
        ++index_;
        return {};
    }

private:
    std::shared_ptr<PostgresReading> reading_;
    std::string hash_;
    std::uint64_t size_;
    std::uint64_t read_ = 0;
    std::int64_t index_ = 0;
};

}  // namespace

PostgresContents::PostgresContents(std::string url) : reading_(std::make_shared<PostgresReading>(std::move(url))) {}

PostgresContents::~PostgresContents() = default;

Result<std::unique_ptr<StagedContent>> PostgresContents::stage() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error)
        return error;
    auto file = UnnamedFile::create(folder);
    if (!file)
        return file.error();
    return std::unique_ptr<StagedContent>(std::move(*file));
}

Result<bool> PostgresContents::claim(Postgres::Connection& db, const Change& change) { return claimInto(db, change); }

Result<std::unique_ptr<ContentReader>> PostgresContents::read(const std::string& hash) {
    if (!ChangeCheck::isSha256Hex(hash))
        return StoreError::badHash;
    std::int64_t size = 0;
    {
        std::lock_guard lock(reading_->mutex);
        auto rows = reading_->db.run(sql::contentSize, Parameters().text(hash));
        // As in PieceReader: a connection dropped since the last read is made again, once.
        if (!rows && Postgres::isConnectionError(rows.error()))
            rows = reading_->db.run(sql::contentSize, Parameters().text(hash));
        if (!rows)
            return rows.error();
        if (rows->count() == 0)
            return StoreError::contentMissing;
        size = rows->integer(0, 0);
    }
    if (size < 0)
        return StoreError::corrupt;
    return std::unique_ptr<ContentReader>(new PieceReader(reading_, hash, static_cast<std::uint64_t>(size)));
}

std::error_code PostgresContents::collectUnnamed(Postgres::Connection& db) {
    const auto unnamed = db.run(sql::lockUnnamed);
    if (!unnamed)
        return unnamed.error();
    if (unnamed->count() == 0)
        return {};
    std::string hashes;
    for (int row = 0; row < unnamed->count(); ++row) {
        if (row > 0)
            hashes.push_back(',');
        hashes.append(unnamed->view(row, 0));
    }
    return db.run(sql::dropUnnamed, Parameters().text(hashes)).error();
}

}  // namespace zarnith::server
