// SPDX-License-Identifier: Apache-2.0
#include "server/Postgres.h"

#include <array>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace zarnith::server::Postgres {
namespace {

// Reads a five-character SQLSTATE as a base-36 number, with '0'–'9' as 0–9 and 'A'–'Z' as 10–35.
// Any other length or character gives 0, and so does "00000". Example: "08006" goes 0, 8, 288,
// 10368, then 10368·36 + 6 = 373254. The largest value, "ZZZZZ", is 36^5 − 1 = 60466175, which
// fits in an int.
int stateToCode(std::string_view state) {
    if (state.size() != 5)
        return 0;
    int code = 0;
    for (const char c : state) {
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'Z')
            digit = c - 'A' + 10;
        else
            return 0;
        code = code * 36 + digit;
    }
    return code;
}

// Inverse of stateToCode for values from 0 to 36^5 − 1. It fills the five characters from the
// right with code % 36, so 373254 gives back "08006". Digits above the fifth are dropped.
std::string codeToState(int code) {
    std::string state(5, '0');
    for (int i = 4; i >= 0; --i) {
        const int digit = code % 36;
        state[static_cast<std::size_t>(i)] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
        code /= 36;
    }
    return state;
}

// Error category whose int values are SQLSTATEs packed by stateToCode. Its message turns the value
// back into the five characters so the text can quote it.
class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "postgresql"; }
    // Example: 373254 becomes "08006", which matches the "08" class, so the text is "the
    // connection to the database failed (SQLSTATE 08006)".
    std::string message(int value) const override {
        const std::string state = codeToState(value);
        return describe(state) + " (SQLSTATE " + state + ")";
    }

private:
    // Returns the text of the first entry whose prefix the state starts with, so order in the
    // array decides. "42P01" hits its exact entry before the broader "42". "57014" matches no
    // entry, since "57" has no class entry, and falls through to the generic text.
    static std::string describe(std::string_view state) {
        // Exact codes first, then their classes: the first two characters.
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> known{{
            {"3D000", "the database does not exist"},
            {"23505", "the value exists already"},
            {"40001", "the database could not serialise concurrent transactions"},
            {"40P01", "the database broke a deadlock"},
            {"42501", "the database user lacks a right it needs"},
            {"42P01", "the database lacks a table it should hold"},
            {"57P01", "the database is shutting down"},
            {"57P02", "the database is shutting down"},
            {"57P03", "the database is starting up"},
            {"08", "the connection to the database failed"},
            {"28", "the database refused the login"},
            {"53", "the database ran out of disk, memory or connections"},
            {"22", "the database refused a value"},
            {"42", "the database refused a statement"},
            {"XX", "the database reported an internal error"},
        }};
        for (const auto& [prefix, text] : known) {
            if (state.starts_with(prefix))
                return std::string(text);
        }
        // Reached for every SQLSTATE whose class is not listed, for example "23502".
        return "the database reported an error";
    }
};

}  // namespace

// One static instance. std::error_category compares by address, so every error_code from this file
// and the check in isConnectionError rely on this single object.
const std::error_category& category() {
    static const Category instance;
    return instance;
}

// A malformed state, or "00000", packs to 0, and an error_code of 0 reads as success. Such input
// is reported as connectionFailure() so that a failure never passes as success.
std::error_code errorFromState(std::string_view sqlState) {
    const int code = stateToCode(sqlState);
    return code ? std::error_code(code, category()) : connectionFailure();
}

// Packs "08006" through stateToCode, giving 373254.
std::error_code connectionFailure() { return {stateToCode("08006"), category()}; }

// True for class 08, the connection exceptions, and for 57P, which the table in describe lists as
// shutdown and start-up. connectionFailure() itself falls in the 08 class. Codes from any other
// category are never connection errors.
bool isConnectionError(const std::error_code& error) {
    return error.category() == category() &&
           (codeToState(error.value()).starts_with("08") || codeToState(error.value()).starts_with("57P"));
}

// --- Parameters ---

Parameters& Parameters::text(std::string_view value) {
    // The view's pointer is pushed first only to grow the three vectors together. It is then
    // replaced by the owned copy's pointer. A deque's emplace_back keeps earlier elements in
    // place, so pointers already handed out stay valid.
    values_.push_back(value.data());
    lengths_.push_back(static_cast<int>(value.size()));
    // Format 0 is libpq's text format; bytes() uses 1, which is binary.
    formats_.push_back(0);
    // libpq reads text parameters up to their terminating zero, which a string_view may lack.
    owned_.emplace_back(value);
    values_.back() = owned_.back().c_str();
    return *this;
}

// Sent as decimal text, for example -42 becomes "-42". The server converts it to the parameter's
// type.
Parameters& Parameters::integer(std::int64_t value) { return text(std::to_string(value)); }

// Binary parameter: only the caller's pointer and length are kept, with no copy. The caller's
// bytes must outlive this Parameters. The length gives the extent, so zero bytes inside the data
// are sent as they are.
Parameters& Parameters::bytes(std::string_view value) {
    values_.push_back(value.data());
    lengths_.push_back(static_cast<int>(value.size()));
    formats_.push_back(1);
    return *this;
}

// --- Rows ---

std::string Rows::text(int row, int column) const { return std::string(view(row, column)); }

// Points into the PGresult, so the view is only valid while this Rows holds its result. The length
// comes from PQgetlength, so binary values that contain zero bytes keep their full extent.
std::string_view Rows::view(int row, int column) const {
    return {PQgetvalue(result_.get(), row, column), static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

// from_chars leaves value at 0 when it fails, so a NULL (read as empty) or non-numeric field
// yields 0. It stops at the first character that is not part of the number, so "12x" yields 12.
std::int64_t Rows::integer(int row, int column) const {
    const std::string_view digits = view(row, column);
    std::int64_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

// PQcmdTuples gives an empty string for commands that report no count, which yields 0 here.
std::int64_t Rows::affected() const {
    const char* tuples = PQcmdTuples(result_.get());
    std::int64_t value = 0;
    std::from_chars(tuples, tuples + std::char_traits<char>::length(tuples), value);
    return value;
}

// --- Connection ---

std::error_code Connection::connect() {
    // Returning early keeps the prepared_ cache, whose statements live in this server session.
    if (isConnected())
        return {};
    // Prepared statements belong to the old session. A new session has none, so the cache must not
    // claim otherwise.
    prepared_.clear();
    // Defaults first: what the URL says wins.
    const char* keywords[] = {"connect_timeout",
                              "application_name",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "dbname",
                              nullptr};
    // Parallel to keywords, and both end in nullptr. The third argument, expand_dbname = 1, makes
    // libpq parse the "dbname" value as a URL or connection string and apply what it holds over
    // the earlier entries.
    const char* values[] = {"10", "zarnith-server", "10", "5", "3", url_.c_str(), nullptr};
    conn_.reset(PQconnectdbParams(keywords, values, 1));
    if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
        // The message is copied before reset(), because PQfinish frees the connection that owns
        // it. A null handle can only mean libpq ran out of memory.
        lastMessage_ = oneLine(conn_ ? PQerrorMessage(conn_.get()) : "out of memory");
        conn_.reset();
        return connectionFailure();
    }
    // The database's notices ("already exists, skipping") are not the server's to print.
    PQsetNoticeProcessor(
        conn_.get(), [](void*, const char*) {}, nullptr);
    // Connected: prepared_ is empty, so each statement is prepared again on first use.
    return {};
}

// Clears prepared_ too, for the same reason as connect().
void Connection::disconnect() {
    conn_.reset();
    prepared_.clear();
}

// A link that broke after connecting reports a status other than CONNECTION_OK, so this is false
// and the next connect() starts over.
bool Connection::isConnected() const { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }

// Takes the message from the result first and from the connection only when that is empty. A
// missing result, or one with no SQLSTATE, becomes connectionFailure(). Dropping conn_ on
// connection-class errors or a bad status lets the next connect() reconnect instead of reusing a
// dead session.
std::error_code Connection::failure(const PGresult* result) {
    lastMessage_ = oneLine(result ? PQresultErrorMessage(result) : "");
    if (lastMessage_.empty() && conn_)
        lastMessage_ = oneLine(PQerrorMessage(conn_.get()));
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::error_code error = state ? errorFromState(state) : connectionFailure();
    // A broken connection is made anew by the next connect().
    if (isConnectionError(error) || !isConnected())
        conn_.reset();
    return error;
}

// Prepares each name once per session. A second Statement with a known name but different SQL
// would be skipped, so every name must stand for one SQL text.
std::error_code Connection::prepare(const Statement& statement) {
    if (prepared_.contains(statement.name))
        return {};
    // Zero parameter types lets the server infer each parameter's type from the SQL.
    PGresult* result = PQprepare(conn_.get(), statement.name, statement.sql, 0, nullptr);
    if (!result || PQresultStatus(result) != PGRES_COMMAND_OK) {
        const std::error_code error = failure(result);
        PQclear(result);
        return error;
    }
    PQclear(result);
    // Recorded only after the server accepted the statement, so a failed prepare is tried again on
    // the next call.
    prepared_.emplace(statement.name);
    return {};
}

// Connects if needed, prepares, then runs. The last argument, 0, asks for text results, which
// Rows::integer and the "t"/"f" checks in callers read.
Result<Rows> Connection::run(const Statement& statement, const Parameters& parameters) {
    if (const std::error_code error = connect())
        return error;
    if (const std::error_code error = prepare(statement))
        return error;
    return rowsOf(PQexecPrepared(conn_.get(), statement.name, parameters.count(), parameters.values(),
                                 parameters.lengths(), parameters.formats(), 0));
}

// PQexec runs every ';'-separated statement and returns only the last one's result. It takes no
// parameters and uses no prepared statement.
Result<Rows> Connection::execute(const char* sql) {
    if (const std::error_code error = connect())
        return error;
    return rowsOf(PQexec(conn_.get(), sql));
}

// Rows takes ownership before the status is checked, so the result is cleared on both paths.
// failure() reads the result while it is still alive. A null result counts as PGRES_FATAL_ERROR
// and becomes connectionFailure().
Result<Rows> Connection::rowsOf(PGresult* result) {
    Rows rows(result);
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        return failure(result);
    return rows;
}

// Sends with binary results (last argument 1). Single-row mode must be set right after the send
// and before any PQgetResult, otherwise libpq gathers the whole result.
std::error_code Connection::forEachRow(const Statement& statement, const Parameters& parameters,
                                       const std::function<std::error_code(std::string_view)>& take) {
    if (const std::error_code error = connect())
        return error;
    if (const std::error_code error = prepare(statement))
        return error;
    if (!PQsendQueryPrepared(conn_.get(), statement.name, parameters.count(), parameters.values(), parameters.lengths(),
                             parameters.formats(), 1) ||
        !PQsetSingleRowMode(conn_.get()))
        return failure(nullptr);
    // Every result is read to the end, whatever happens, so the connection is ready for the next.
    std::error_code outcome;
    while (PGresult* raw = PQgetResult(conn_.get())) {
        Rows result(raw);
        const ExecStatusType status = PQresultStatus(raw);
        // Each PGRES_SINGLE_TUPLE carries one row, and only its first column reaches take. After
        // the first error, take is no longer called, but results are still drained.
        if (status == PGRES_SINGLE_TUPLE) {
            if (!outcome)
                outcome = take(result.view(0, 0));
        } else if (status != PGRES_TUPLES_OK && !outcome) {
            outcome = failure(raw);
        }
    }
    // An error from take leaves the connection as it is. A link lost while reading only shows up
    // as a bad status, so it is checked here.
    if (!outcome && !isConnected())
        outcome = failure(nullptr);
    return outcome;
}

// Turns each run of newlines, tabs or carriage returns into one space and trims trailing spaces.
// Other spaces are kept. Example: "a\n\tb\n" gives "a b", and a message that starts with "\n"
// gains no leading space.
std::string oneLine(std::string_view message) {
    std::string line;
    for (const char c : message) {
        if (c == '\n' || c == '\t' || c == '\r') {
            if (!line.empty() && line.back() != ' ')
                line.push_back(' ');
        } else {
            line.push_back(c);
        }
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

// Input that is not a URI, such as a key=value connection string, is replaced as a whole by a
// fixed phrase, so nothing of it reaches a log.
std::string redactedUrl(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return "(a connection string)";
    boost::urls::url copy(*parsed);
    // Replaces the userinfo password; the user name stays.
    if (copy.has_password())
        copy.set_password("***");
    // A password may also come as a query parameter.
    if (copy.params().contains("password"))
        copy.params().set("password", "***");
    return std::string(copy.buffer());
}

}  // namespace zarnith::server::Postgres
