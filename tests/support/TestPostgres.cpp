// SPDX-License-Identifier: Apache-2.0
#include "tests/support/TestPostgres.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

#include <libpq-fe.h>

namespace zarnith::testing::postgres {
namespace {

namespace fs = std::filesystem;

// ZARNITH_SOURCE_DIR must be defined at compile time; this script is run with start, stop and
// remove on a server folder.
const fs::path script = fs::path(ZARNITH_SOURCE_DIR) / "tests/scripts/postgres.sh";

// Reads the first line of the folder's url file; an empty or missing file throws.
std::string readUrl(const fs::path& folder) {
    std::ifstream in(folder / "url");
    std::string url;
    std::getline(in, url);
    if (url.empty())
        throw std::runtime_error("no PostgreSQL URL in " + (folder / "url").string());
    return url;
}

void run(const std::string& command, const fs::path& folder) {
    // The script path and folder are single-quoted for the shell, standard output is discarded,
    // and any non-zero exit status throws.
    const std::string line = "'" + script.string() + "' " + command + " '" + folder.string() + "' >/dev/null";
    if (std::system(line.c_str()) != 0)
        throw std::runtime_error("postgres.sh " + command + " failed for " + folder.string());
}

void execute(const std::string& url, const std::string& sql) {
    PGconn* conn = PQconnectdb(url.c_str());
    // A no-op notice processor keeps server notices, such as the one DROP DATABASE IF EXISTS gives
    // when nothing existed, out of the test output.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    std::string failure;
    // The error text is copied into `failure` and thrown only after PQfinish, so the connection is
    // freed on every path.
    if (PQstatus(conn) != CONNECTION_OK) {
        failure = PQerrorMessage(conn);
    } else {
        PGresult* result = PQexec(conn, sql.c_str());
        // Both statuses count as success, so commands and queries alike can go through here.
        if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK)
            failure = PQresultErrorMessage(result);
        PQclear(result);
    }
    PQfinish(conn);
    if (!failure.empty())
        throw std::runtime_error(sql + ": " + failure);
}

}  // namespace

std::string serverUrl() {
    // An empty value counts as unset.
    const char* folder = std::getenv("ZARNITH_TEST_POSTGRES");
    if (!folder || !*folder)
        throw std::runtime_error(
            "ZARNITH_TEST_POSTGRES is not set: run the tests through ctest, which starts a "
            "PostgreSQL server for them (tests/scripts/postgres.sh)");
    return readUrl(folder);
}

std::string withDatabase(const std::string& url, const std::string& database) {
    // The test servers' URLs are postgresql://USER@/DATABASE?host=FOLDER.
    const auto slash = url.find('/', url.find("@"));
    const auto query = url.find('?', slash);
    return url.substr(0, slash + 1) + database + (query == std::string::npos ? "" : url.substr(query));
}

// The hint is lower-cased and every other character becomes '_', so the name can go unquoted into
// SQL; the hint part stops at 40 characters. The pid and a per-process counter keep names apart
// across parallel tests. Example: hint "My Test" in process 4242 gives t_my_test_4242_0 first.
std::string freshDatabase(const std::string& hint) {
    static std::atomic<int> made{0};
    std::string name = "t_";
    for (const char c : hint) {
        if (name.size() >= 40)
            break;
        name.push_back((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c
                       : c >= 'A' && c <= 'Z'                           ? static_cast<char>(c - 'A' + 'a')
                                                                        : '_');
    }
    name += "_" + std::to_string(::getpid()) + "_" + std::to_string(made++);
    const std::string server = serverUrl();
    // Drops any leftover database of the same name first; template0 gives an empty database.
    execute(server, "DROP DATABASE IF EXISTS " + name);
    execute(server, "CREATE DATABASE " + name + " TEMPLATE template0");
    return withDatabase(server, name);
}

PrivateServer::PrivateServer() {
    // mkdtemp fills in the XXXXXX and creates the folder; the server is started there at once and
    // its URL read once start returns.
    char name[] = "/tmp/zarnith-test-postgres-XXXXXX";
    if (!::mkdtemp(name))
        throw std::runtime_error("mkdtemp failed");
    folder_ = name;
    start();
    url_ = readUrl(folder_);
}

// Removal failures are swallowed so the destructor never throws.
PrivateServer::~PrivateServer() {
    try {
        run("remove", folder_);
    } catch (...) {
    }
}

void PrivateServer::stop() { run("stop", folder_); }
void PrivateServer::start() { run("start", folder_); }

}  // namespace zarnith::testing::postgres
