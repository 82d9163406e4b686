// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <sqlite3.h>

#include "io/Result.h"

// SQLite driven the one way: codes as error values, statements prepared once and reset after
// every use, whatever happens to it.
namespace zarnith::Sqlite {

namespace detail {

// Carries SQLite result codes as std::error_code values, with the message text taken from
// sqlite3_errstr.
class SqliteCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "sqlite"; }
    std::string message(int value) const override { return sqlite3_errstr(value); }
};

}  // namespace detail

inline std::error_code sqliteError(int code) {
    // One function-local static category: error codes compare equal only when their category
    // objects are the same, so every SQLite code must be made here.
    static const detail::SqliteCategory category;
    return {code, category};
}

// Matches both value and category, so a generic code with the same number as a SQLite code never
// matches.
inline bool isSqlite(const std::error_code& error, int code) { return error == sqliteError(code); }

class Statement {
public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    std::error_code prepare(sqlite3* db, const char* sql) {
        // A length of -1 makes SQLite read the SQL up to its NUL; the persistent flag hints that
        // the statement will be kept for many uses.
        const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
        return rc == SQLITE_OK ? std::error_code() : sqliteError(rc);
    }
    sqlite3_stmt* get() const { return statement_; }

private:
    sqlite3_stmt* statement_ = nullptr;
};

// One run of a prepared statement, reset for the next whatever happens to this one.
class Use {
public:
    // Holds only the raw handle, so the Statement must outlive this Use.
    explicit Use(Statement& statement) : statement_(statement.get()) {}
    ~Use() {
        // Reset and cleared bindings leave the statement ready for the next Use, even after a
        // failed step or an early exit.
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& bind(int index, std::string_view text) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive this call.
        keep(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
        return *this;
    }
    Use& bind(int index, std::int64_t value) {
        keep(sqlite3_bind_int64(statement_, index, value));
        return *this;
    }

    // True for a row, false when done.
    Result<bool> step() {
        // A failed bind is reported here, before the statement runs.
        if (bindError_ != SQLITE_OK)
            return sqliteError(bindError_);
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        return sqliteError(rc);
    }
    // For a statement that yields no rows.
    std::error_code run() {
        const Result<bool> stepped = step();
        // A row counts as success too, since error() is empty whenever the step succeeded.
        return stepped.error();
    }

    std::string text(int column) const {
        const auto* bytes = sqlite3_column_text(statement_, column);
        // A NULL column gives a null pointer and so an empty string; the length is read after the
        // text so that it matches the text.
        return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                                   static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                     : std::string();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }

private:
    void keep(int rc) {
        // Keeps the first bind failure; later binds cannot overwrite it.
        if (bindError_ == SQLITE_OK)
            bindError_ = rc;
    }

    sqlite3_stmt* statement_;
    int bindError_ = SQLITE_OK;
};

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// Runs statements that yield no rows.
inline std::error_code execute(sqlite3* db, const char* sql) {
    // With no callback, any rows produced are discarded.
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? std::error_code() : sqliteError(rc);
}

}  // namespace zarnith::Sqlite
