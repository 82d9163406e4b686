// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>
#include <system_error>

#include "protocol/Result.h"
#include "server/Store.h"

namespace zarnith::server {

namespace Postgres {
class Connection;
}
struct PostgresReading;

// Contents as pieces in PostgreSQL (contents, content_pieces), kept out of line so that no large
// file passes through memory whole on the database's side. A content counts as stored once a
// committed record names it; claiming one locks it until the claiming transaction ends, so that a
// collection running meanwhile leaves it.
class PostgresContents {
public:
    explicit PostgresContents(std::string url);
    ~PostgresContents();
    PostgresContents(const PostgresContents&) = delete;
    PostgresContents& operator=(const PostgresContents&) = delete;

    // A staged content in the system's temporary folder: claim() copies it in from there.
    static Result<std::unique_ptr<StagedContent>> stage();
    // Inside the transaction of `db`: stores the change's content unless the database holds it,
    // and locks it. A change without a source only locks what the database holds: false when it
    // holds nothing by that hash.
    static Result<bool> claim(Postgres::Connection& db, const Change& change);
    // Inside the transaction of `db`: drops every content that no record names and no writer
    // holds.
    static std::error_code collectUnnamed(Postgres::Connection& db);

    // A content a piece at a time, on a connection of its own that no batch holds up.
    Result<std::unique_ptr<ContentReader>> read(const std::string& hash);

private:
    std::shared_ptr<PostgresReading> reading_;
};

}  // namespace zarnith::server
