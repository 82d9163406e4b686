// SPDX-License-Identifier: Apache-2.0
// Runs the real program with a known token in the session's secret store and a sync server that
// makes it connect, upload, fail its manifest request and lose its connection, all with Qt's debug
// output switched on. Afterwards nothing the program printed may contain the token, and the running
// program must have had its core size limit at zero. Run by ../token_output.sh inside a private
// session bus and home.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <boost/json/value.hpp>

#include "app/KeychainStore.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using zarnith::testing::LoopbackServer;
using zarnith::testing::ReceivedMessage;

// The token is distinctive enough that a plain substring search of the captured output cannot
// match it by accident.
const std::string token = "tok-program-Hx83-unmistakable";
// One bound for every wait: the secret store save, each awaited server message and the manifest
// request poll.
constexpr auto patience = 60s;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failed check throws, so play() stops at the first one; passing checks are printed, so the log
// shows how far the run got.
void check(bool condition, const std::string& what) {
    if (!condition)
        throw Failure(what);
    std::cout << "ok: " << what << std::endl;
}

// A missing variable becomes a Failure, which main reports together with whatever the program
// printed.
std::filesystem::path environmentPath(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        throw Failure(std::string("environment variable missing: ") + name);
    return value;
}

// The save finishes through its callback on the Qt event loop, so the loop is pumped every 5 ms
// until the callback runs or patience runs out.
void saveToken() {
    bool done = false;
    zarnith::KeychainStore::saveToken(QString::fromStdString(token), [&] { done = true; });
    const QDeadlineTimer deadline(std::chrono::duration_cast<std::chrono::milliseconds>(patience));
    while (!done && !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(5ms);
    }
    check(done, "the token is in the secret store");
}

class Program {
public:
    // The child sends both stdout and stderr to the truncated output file before exec, so
    // everything the program prints lands there; if exec fails it exits with 127.
    Program(const std::string& binary, const std::filesystem::path& output) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            // Every debug category on, Qt's own and the secret store library's included.
            ::setenv("QT_LOGGING_RULES", "*.debug=true", 1);
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ < 0)
            throw Failure("fork failed");
    }
    // Kills and reaps the child, so a Failure thrown in play() leaves no program running.
    ~Program() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    // Ends the program the way a session logout does.
    void terminate() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// Reads the kernel's per-process limits table for the running program; returns an empty string
// when the file cannot be read or has no core size line.
std::string coreLimitLine(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);)
        if (line.rfind("Max core file size", 0) == 0)
            return line;
    return {};
}

// Connection 1 is the program's first connection, and 2 is the one it makes after
// dropConnection().
auto helloOn(std::size_t connection) {
    return [connection](const ReceivedMessage& message) {
        const auto* object = message.json.if_object();
        return object && message.connection == connection && object->if_contains("type") &&
               object->at("type") == "hello";
    };
}

void play(const std::string& binary, const std::filesystem::path& output) {
    saveToken();
    LoopbackServer server;
    // Every manifest request gets status 500 with an empty JSON object, the failure the run is
    // meant to provoke.
    server.setManifestResponse(500, "{}");
    const std::filesystem::path folder = environmentPath("HOME") / "zarnith-folder";
    const std::filesystem::path settings = environmentPath("XDG_CONFIG_HOME") / "zarnith/zarnith.conf";
    std::filesystem::create_directories(settings.parent_path());
    // These settings make the program sync on launch against the loopback server, so no
    // interaction is needed to reach the hello.
    std::ofstream(settings)
        << "[General]\nsyncDir=" << folder.string() << "\nsyncUrl=" << server.wsUrl()
        << "\nsyncName=token-check\nstartSyncOnLaunch=true\nlaunchAtLogin=false\nalwaysOnTop=false\n";

    Program program(binary, output);
    const auto hello = server.waitForMessage(helloOn(1), patience);
    check(hello && hello->json.at("token") == boost::json::value(token),
          "the program starts sync on launch and greets with the stored token");

    // Read while the program runs, after its hello, so it shows the limit the running process
    // actually has.
    std::string limit = coreLimitLine(program.pid());
    // Cutting off the label leaves the soft and hard columns first, e.g. "0 0 bytes"; an empty
    // line makes substr throw std::out_of_range, which main reports as a failure.
    std::istringstream fields(limit.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    check(soft == "0" && hard == "0", "the running program may write no core (" + limit + ")");

    // An upload makes the program verify it against the manifest, which fails.
    std::ofstream(folder / "notes.txt") << "notes";
    check(server
              .waitForMessage([](const ReceivedMessage& m) { return m.text.find("\"put\"") != std::string::npos; },
                              patience)
              .has_value(),
          "a new file is uploaded");
    // manifestRequests() has no wait of its own, so it is polled every 100 ms until a request
    // shows up or the deadline passes.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (server.manifestRequests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    check(!server.manifestRequests().empty() && server.manifestRequests().front().authorization == "Bearer " + token,
          "the manifest request carries the token and fails with 500");

    server.dropConnection();
    check(server.waitForMessage(helloOn(2), patience).has_value(), "after a dropped connection it connects again");
    // The program is reaped before the output file is read, so the file holds everything it
    // printed.
    program.terminate();

    std::ifstream printed(output);
    const std::string text((std::istreambuf_iterator<char>(printed)), std::istreambuf_iterator<char>());
    std::cout << "the program printed " << text.size() << " bytes" << std::endl;
    check(text.find(token) == std::string::npos, "nothing the program printed contains the token");
}

}  // namespace

// The application object exists before play() runs, since saveToken() pumps its event loop.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 3) {
        std::cerr << "usage: token_output_driver ZARNITH_BINARY OUTPUT_FILE\n";
        return 2;
    }
    try {
        play(argv[1], argv[2]);
    } catch (const std::exception& error) {
        // On a failure the captured program output is dumped after the message; usage errors
        // return 2, failed checks 1.
        std::cout << "FAILED: " << error.what() << std::endl;
        std::ifstream printed(argv[2]);
        std::cout << "program output:\n" << printed.rdbuf() << std::endl;
        return 1;
    }
    std::cout << "all checks passed" << std::endl;
    return 0;
}
