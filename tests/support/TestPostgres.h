// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string>

// PostgreSQL for tests: the server that ctest starts for every test that needs one (its folder
// in ZARNITH_TEST_POSTGRES), fresh databases on it, and private servers for tests that stop and
// start theirs.
namespace zarnith::testing::postgres {

// The shared test server's URL. Throws, saying how to get one, when the tests were started
// without it.
std::string serverUrl();

// A new, empty database on the shared server, named after `hint` and unique to this process;
// returns its URL.
std::string freshDatabase(const std::string& hint);

// The URL of `url` with its database replaced by `database`.
std::string withDatabase(const std::string& url, const std::string& database);

// A PostgreSQL server of one test's own, started at once and stopped at the end.
class PrivateServer {
public:
    PrivateServer();
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    const std::string& url() const { return url_; }
    void stop();
    void start();

private:
    std::filesystem::path folder_;
    std::string url_;
};

}  // namespace zarnith::testing::postgres
