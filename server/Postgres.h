// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <libpq-fe.h>

#include "protocol/Result.h"

// A thin, owning layer over libpq: connections, statements with parameters, rows, and the
// database's SQLSTATE codes as std::error_code.
namespace zarnith::server::Postgres {

// Codes are SQLSTATEs, five characters read as a number in base 36.
const std::error_category& category();
std::error_code errorFromState(std::string_view sqlState);
// What a connection that is gone reports: SQLSTATE 08006.
std::error_code connectionFailure();
bool isConnectionError(const std::error_code& error);

// One statement's parameters, in order: texts, integers (sent as text) and raw bytes (binary).
class Parameters {
public:
    Parameters& text(std::string_view value);
    Parameters& integer(std::int64_t value);
    Parameters& bytes(std::string_view value);

    int count() const { return static_cast<int>(values_.size()); }
    const char* const* values() const { return values_.data(); }
    const int* lengths() const { return lengths_.data(); }
    const int* formats() const { return formats_.data(); }

private:
    std::deque<std::string> owned_;  // integers' text; a deque keeps each in place
    std::vector<const char*> values_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
};

// The rows of a statement that succeeded.
class Rows {
public:
    Rows() = default;
    explicit Rows(PGresult* result) : result_(result) {}

    int count() const { return result_ ? PQntuples(result_.get()) : 0; }
    std::string text(int row, int column) const;
    std::string_view view(int row, int column) const;
    std::int64_t integer(int row, int column) const;
    // For INSERT, UPDATE and DELETE: how many rows they touched.
    std::int64_t affected() const;

private:
    struct Clear {
        void operator()(PGresult* result) const { PQclear(result); }
    };
    std::unique_ptr<PGresult, Clear> result_;
};

// A statement by the name it is prepared under on every connection that runs it.
struct Statement {
    const char* name;
    const char* sql;
};

// One connection to the database. Not for several threads at once.
class Connection {
public:
    // `url` is a postgresql:// URL or a libpq connection string.
    explicit Connection(std::string url) : url_(std::move(url)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects when not connected or when the connection broke; a no-op otherwise.
    std::error_code connect();
    void disconnect();
    bool isConnected() const;
    PGconn* handle() const { return conn_.get(); }

    Result<Rows> run(const Statement& statement, const Parameters& parameters = {});
    // One-off SQL without parameters; several statements separated by ';' are allowed.
    Result<Rows> execute(const char* sql);
    // Rows of a one-column binary result handed to `take` one at a time as they arrive, so that
    // a large result never sits in memory whole.
    std::error_code forEachRow(const Statement& statement, const Parameters& parameters,
                               const std::function<std::error_code(std::string_view)>& take);

    // The database's own words about the last failure, for logs: never holds a password.
    const std::string& lastMessage() const { return lastMessage_; }

private:
    struct Finish {
        void operator()(PGconn* conn) const { PQfinish(conn); }
    };
    std::error_code prepare(const Statement& statement);
    // Takes `result`: its rows when the statement succeeded, its error otherwise.
    Result<Rows> rowsOf(PGresult* result);
    std::error_code failure(const PGresult* result);

    std::string url_;
    std::unique_ptr<PGconn, Finish> conn_;
    std::set<std::string, std::less<>> prepared_;
    std::string lastMessage_;
};

// libpq's messages, which run over several lines, as one.
std::string oneLine(std::string_view message);

// The URL with any password left out, fit for a log line.
std::string redactedUrl(std::string_view url);

}  // namespace zarnith::server::Postgres
