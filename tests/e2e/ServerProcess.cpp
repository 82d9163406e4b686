// SPDX-License-Identifier: Apache-2.0
#include "tests/e2e/ServerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <boost/url/parse.hpp>

#include "protocol/ServerManifest.h"
#include "protocol/Sha256.h"
#include "protocol/ZarnithError.h"
#include "sync/HttpClient.h"
#include "tests/support/RunTask.h"

// Passed to posix_spawn so children inherit the test's environment.
extern char** environ;

namespace zarnith::e2e {
namespace {

using namespace std::chrono_literals;

// stdin comes from `input`, and stdout and stderr are appended to files created with mode 0600.
// argv[0] is used as a path, since posix_spawn does not search PATH. A failed spawn throws.
pid_t spawn(const std::vector<std::string>& arguments, const std::filesystem::path& output,
            const std::filesystem::path& errors, const std::filesystem::path& input = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start " + arguments.front() + ": " + std::strerror(error));
    return pid;
}

// Shell-style status: exit code, or 128 plus the signal, so a SIGKILL gives 137.
int statusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus); }

// The exit status once `pid` has ended within `timeout`; -1 while it still runs.
int waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG polling every 10 ms. A failed waitpid also yields -1, as for a process still
        // running.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return statusOf(status);
        if (done < 0)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(10ms);
    }
}

// "a\nb\nc" gives "a" and "b"; "c" waits for its line feed.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A line still being written has no line feed yet and is left for the next look.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

bool isEvent(const std::string& line, std::string_view event) {
    return line.starts_with(event) && (line.size() == event.size() || line[event.size()] == ' ');
}

}  // namespace

// Blocks until the program ends, retrying waits cut short by a signal.
int runProgram(const std::vector<std::string>& arguments, const std::filesystem::path& output,
               const std::filesystem::path& errors, const std::filesystem::path& input) {
    const pid_t pid = spawn(arguments, output, errors, input);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return statusOf(status);
}

// An empty program path falls back to ZARNITH_SERVER_PROGRAM. Without a store URL the server keeps
// its data in a folder and no migration runs; with one, migrate runs once and a failure throws
// with the log.
ServerProcess::ServerProcess(std::filesystem::path program, std::string storeUrl)
    : program_(program.empty() ? std::filesystem::path(ZARNITH_SERVER_PROGRAM) : std::move(program)),
      data_(work_ / "data"),
      log_(work_ / "server.log"),
      storeUrl_(std::move(storeUrl)) {
    if (storeUrl_.empty())
        return;
    if (const int status = runProgram(withStore({program_.string(), "migrate"}), work_ / "migrate.out", log_);
        status != 0)
        throw std::runtime_error("zarnith-server migrate failed with " + std::to_string(status) + ":\n" +
                                 testing::readFile(log_));
}

// Adds "--data <folder>" or "--store <url>" after the given arguments.
std::vector<std::string> ServerProcess::withStore(std::vector<std::string> arguments) const {
    for (std::string& argument : storeArguments())
        arguments.push_back(std::move(argument));
    return arguments;
}

std::vector<std::string> ServerProcess::storeArguments() const {
    if (storeUrl_.empty())
        return {"--data", data_.string()};
    return {"--store", storeUrl_};
}

// Killed, not stopped, so destruction never waits for a graceful shutdown.
ServerProcess::~ServerProcess() {
    if (isRunning())
        kill();
}

// The old output is removed first so a stale token is never read back. The printed token must end
// with a line feed, which is stripped.
std::string ServerProcess::addToken(const std::string& name, const std::string& space) {
    const std::filesystem::path printed = work_ / "token.out";
    std::filesystem::remove(printed);
    const int status =
        runProgram(withStore({program_.string(), "token", "add", name, "--space", space}), printed, log_);
    const std::string text = testing::readFile(printed);
    if (status != 0 || text.empty() || text.back() != '\n')
        throw std::runtime_error("token add " + name + " failed with " + std::to_string(status));
    return text.substr(0, text.size() - 1);
}

void ServerProcess::revokeToken(const std::string& name) {
    const int status = runProgram(withStore({program_.string(), "token", "revoke", name}), work_ / "revoke.out", log_);
    if (status != 0)
        throw std::runtime_error("token revoke " + name + " failed with " + std::to_string(status));
}

// A version matches when its line ends in a tab and the content's SHA-256 and does not carry the
// current marker.
bool ServerProcess::keepsVersion(const std::string& space, const std::string& path, const std::string& content) const {
    const std::filesystem::path printed = work_ / "versions.out";
    std::filesystem::remove(printed);
    if (runProgram(withStore({program_.string(), "versions", space, path}), printed, log_) != 0)
        return false;
    // Kept, not current: the list begins with the current version.
    for (const std::string& line : linesOf(testing::readFile(printed)))
        if (line.ends_with("\t" + Sha256::of(content)) && line.find("\tcurrent\t") == std::string::npos)
            return true;
    return false;
}

// Returns the exit status; the output goes to the server log.
int ServerProcess::restore(const std::string& space, const std::string& path) const {
    return runProgram(withStore({program_.string(), "restore", space, path}), log_, log_);
}

// Log lines from earlier runs are skipped by remembering where this run begins. The port learned
// from the last run is passed to --listen again, so a restarted server keeps its URL.
void ServerProcess::start() {
    if (isRunning())
        throw std::logic_error("the server is running already");
    runStartsAtLine_ = logLines().size();
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> arguments = {program_.string(), "serve", "--listen", listen};
    if (!tlsCertificate_.empty())
        arguments.insert(arguments.end(), {"--tls-cert", tlsCertificate_.string(), "--tls-key", tlsKey_.string()});
    pid_ = spawn(withStore(std::move(arguments)), log_, log_);

    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        const auto lines = logLines();
        for (std::size_t i = runStartsAtLine_; i < lines.size(); ++i) {
            if (!isEvent(lines[i], "serving"))
                continue;
            const std::string marker = tlsCertificate_.empty() ? "ws://127.0.0.1:" : "wss://127.0.0.1:";
            const auto at = lines[i].find(marker);
            if (at == std::string::npos)
                throw std::runtime_error("unexpected serving line: " + lines[i]);
            // stoul stops at the first non-digit, so the "/ws" after the port is ignored.
            port_ = static_cast<unsigned short>(std::stoul(lines[i].substr(at + marker.size())));
            return;
        }
        // A server that exits before serving throws at once with its log rather than waiting out
        // the 30 s.
        if (const int status = waitForExit(pid_, 0ms); status >= 0) {
            pid_ = -1;
            throw std::runtime_error("zarnith-server exited with " + std::to_string(status) + ":\n" +
                                     testing::readFile(log_));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill();
            throw std::runtime_error("zarnith-server did not say where it serves:\n" + testing::readFile(log_));
        }
        std::this_thread::sleep_for(10ms);
    }
}

// SIGTERM, then SIGKILL if the server has not ended within 60 s. Returns -1 when nothing ran.
int ServerProcess::stop() {
    if (!isRunning())
        return -1;
    ::kill(pid_, SIGTERM);
    int status = waitForExit(pid_, 60s);
    if (status < 0) {
        ::kill(pid_, SIGKILL);
        status = waitForExit(pid_, 60s);
    }
    pid_ = -1;
    return status;
}

// No grace and no status; pid_ is cleared even if the wait timed out.
void ServerProcess::kill() {
    if (!isRunning())
        return;
    ::kill(pid_, SIGKILL);
    waitForExit(pid_, 60s);
    pid_ = -1;
}

std::string ServerProcess::wsUrl() const {
    return (tlsCertificate_.empty() ? "ws://127.0.0.1:" : "wss://127.0.0.1:") + std::to_string(port_) + "/ws";
}

// Takes effect at the next start, which passes the files and expects a wss URL.
void ServerProcess::useTls(std::filesystem::path certificate, std::filesystem::path key) {
    tlsCertificate_ = std::move(certificate);
    tlsKey_ = std::move(key);
}

std::string ServerProcess::manifestUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/files?format=manifest";
}

// Runs the GET to completion on the shared worker pool. A failed request keeps its error, and any
// status but 200 becomes badMessage.
Result<Manifest> ServerProcess::manifest(const std::string& token) const {
    const std::string address = manifestUrl();
    const auto url = boost::urls::parse_uri(address);
    if (!url)
        return ZarnithError::badPath;
    const HttpHeaders headers{{"Authorization", "Bearer " + token}};
    const Result<HttpResponse> response =
        testing::runTask(httpGet(sharedWorkerPool().get_executor(), *url, headers, TransportOptions{},
                                 HttpLimits{.silence = std::chrono::seconds(30)}));
    if (!response)
        return response.error();
    if (response->status != 200)
        return ZarnithError::badMessage;
    return ServerManifest::read(response->body);
}

// 0 when the request itself fails, so callers can tell a down server from an HTTP status.
int ServerProcess::healthStatus() const {
    const std::string address = "http://127.0.0.1:" + std::to_string(port_) + "/healthz";
    const auto url = boost::urls::parse_uri(address);
    const Result<HttpResponse> response =
        testing::runTask(httpGet(sharedWorkerPool().get_executor(), *url, {}, TransportOptions{},
                                 HttpLimits{.silence = std::chrono::seconds(30)}));
    return response ? response->status : 0;
}

std::vector<std::string> ServerProcess::logLines() const { return linesOf(testing::readFile(log_)); }

// Counts only lines since the last start, so events from an earlier run are not counted.
std::size_t ServerProcess::countEvents(std::string_view event) const {
    const auto lines = logLines();
    std::size_t count = 0;
    for (std::size_t i = runStartsAtLine_; i < lines.size(); ++i)
        count += isEvent(lines[i], event);
    return count;
}

// At least `count`, not exactly, so extra events still satisfy the wait.
bool ServerProcess::waitForEvent(std::string_view event, std::size_t count, std::chrono::milliseconds timeout) const {
    return testing::eventually([&] { return countEvents(event) >= count; }, timeout);
}

}  // namespace zarnith::e2e
