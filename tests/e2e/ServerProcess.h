// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/PathKey.h"
#include "protocol/Result.h"
#include "tests/support/TempDir.h"

namespace zarnith::e2e {

// The real zarnith-server program in a child process, on a store that outlives its runs (a data
// folder of its own, or the PostgreSQL database at `storeUrl`, migrated first): it can be stopped
// (SIGTERM), killed (SIGKILL) and started again on the same store and port.
class ServerProcess {
public:
    // `program` defaults to the zarnith-server that the build made.
    explicit ServerProcess(std::filesystem::path program = {}, std::string storeUrl = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Serves wss from the next start on, with these files; `certificate` may be replaced between runs.
    void useTls(std::filesystem::path certificate, std::filesystem::path key);

    // `zarnith-server token add NAME --space SPACE`; returns the printed token.
    std::string addToken(const std::string& name, const std::string& space = "default");
    // `zarnith-server token revoke NAME`; throws when it fails.
    void revokeToken(const std::string& name);

    // Serves on a free port the first time and on that same port afterwards; returns once the
    // server has said where it listens. Throws when it exits or stays silent instead.
    void start();
    // SIGTERM, then waits; returns the exit status (128 + signal when a signal ended it).
    int stop();
    // SIGKILL, then waits.
    void kill();
    bool isRunning() const { return pid_ > 0; }
    // The running server's process, for measuring it from outside; -1 when it is not running.
    pid_t pid() const { return pid_; }

    unsigned short port() const { return port_; }
    std::string wsUrl() const;  // wss once useTls() was called
    std::string manifestUrl() const;
    const std::filesystem::path& dataFolder() const { return data_; }

    // Whether `zarnith-server versions` lists a kept version of `path` with exactly `content`.
    bool keepsVersion(const std::string& space, const std::string& path, const std::string& content) const;

    // `zarnith-server restore SPACE PATH` on this server's store: the newest kept version comes back.
    // Its exit status.
    int restore(const std::string& space, const std::string& path) const;

    // The manifest as the server answers it to `token`: path to time in ns.
    Result<Manifest> manifest(const std::string& token) const;

    // The HTTP status /healthz answers with; 0 when there is no answer.
    int healthStatus() const;

    // Everything the server wrote to its standard error, over all its runs, one line each.
    std::vector<std::string> logLines() const;
    // Lines of the current run (since the last start) that begin with `event`.
    std::size_t countEvents(std::string_view event) const;
    bool waitForEvent(std::string_view event, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

private:
    // "--data DIR" or "--store URL".
    std::vector<std::string> storeArguments() const;
    std::vector<std::string> withStore(std::vector<std::string> arguments) const;

    std::filesystem::path program_;
    testing::TempDir work_;
    std::filesystem::path data_;
    std::filesystem::path log_;
    std::string storeUrl_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
    std::size_t runStartsAtLine_ = 0;  // the first log line of the current run
    std::filesystem::path tlsCertificate_;
    std::filesystem::path tlsKey_;
};

// Runs `arguments` (the program first) to its end, with standard output and error appended to
// files and standard input read from `input`. Returns the exit status, or 128 + signal.
int runProgram(const std::vector<std::string>& arguments, const std::filesystem::path& output,
               const std::filesystem::path& errors, const std::filesystem::path& input = "/dev/null");

}  // namespace zarnith::e2e
