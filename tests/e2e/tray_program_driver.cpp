// SPDX-License-Identifier: Apache-2.0
// The real tray program as one device, an engine as the other and the real server between them.
// zarnith-connect gives the program its server and token, as a user would; the program starts sync
// on launch, and a file saved on either side must appear on the other with its bytes and time.
// Run by ../tray_program_x11.sh inside an X server, a private session bus and a private home.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "tests/e2e/Devices.h"
#include "tests/e2e/ServerProcess.h"

namespace {

using namespace std::chrono_literals;
using namespace zarnith::e2e;
using zarnith::testing::readFile;
using zarnith::testing::writeFile;

// The program runs with its own timing (seconds, not milliseconds) on a machine that may be busy.
constexpr auto patience = 90s;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void check(bool condition, const std::string& what) {
    if (!condition)
        throw Failure(what);
    std::cout << "ok: " << what << std::endl;
}

void check(const ::testing::AssertionResult& result, const std::string& what) {
    if (!result)
        throw Failure(what + ": " + result.message());
    std::cout << "ok: " << what << std::endl;
}

std::filesystem::path environmentPath(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        throw Failure(std::string("environment variable missing: ") + name);
    return value;
}

// Whether the program's engine state, in its state folder, has recorded `path` as a known file:
// what it keeps is written a moment after it learns it, and a kill before that keeps nothing.
bool stateKnows(const std::string& path) {
    const std::filesystem::path folder = environmentPath("XDG_STATE_HOME") / "zarnith";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() != ".sqlite3")
            continue;
        sqlite3* db = nullptr;
        bool known = false;
        if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* query = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM files WHERE path = ?1 AND time_ns IS NOT NULL", -1, &query,
                                   nullptr) == SQLITE_OK) {
                sqlite3_bind_text(query, 1, path.c_str(), -1, SQLITE_TRANSIENT);
                known = sqlite3_step(query) == SQLITE_ROW && sqlite3_column_int(query, 0) == 1;
            }
            sqlite3_finalize(query);
        }
        sqlite3_close_v2(db);
        if (known)
            return true;
    }
    return false;
}

class Program {
public:
    Program(const std::string& binary, const std::filesystem::path& output) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ < 0)
            throw Failure("fork failed");
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool isRunning() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Ends the program the way a session logout does; its exit status (128 + signal when killed).
    int terminate() { return end(SIGTERM); }
    // Ends it with no chance to write anything more, as a crash or a power cut does.
    int kill() { return end(SIGKILL); }

private:
    int end(int signal) {
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid_ = -1;
};

void play(const std::string& zarnith, const std::string& connect, const std::filesystem::path& work,
          ServerProcess& server) {
    const std::string programToken = server.addToken("tray");
    const std::string engineToken = server.addToken("engine");
    server.start();

    const std::filesystem::path programFolder = environmentPath("HOME") / "zarnith-folder";
    const std::filesystem::path settings = environmentPath("XDG_CONFIG_HOME") / "zarnith/zarnith.conf";
    std::filesystem::create_directories(settings.parent_path());
    std::ofstream(settings) << "[General]\nsyncDir=" << programFolder.string()
                            << "\nsyncName=tray\nlaunchAtLogin=false\nalwaysOnTop=false\n";
    writeFile(work / "token", programToken + "\n");
    check(runProgram({connect, server.wsUrl()}, work / "connect.out", work / "connect.out", work / "token") == 0,
          "zarnith-connect stores the server address and the token");

    auto program = std::make_unique<Program>(zarnith, work / "zarnith-output.txt");
    check(server.waitForEvent("connected", 1, patience), "the program starts sync on launch and greets the server");

    Device engine("engine", engineToken, server.wsUrl());
    engine.start();
    const SyncFolder tray{"the tray program", programFolder};

    writeFile(engine / "from-engine/hello.txt", "saved on the engine's side\n");
    Contents expected{{"from-engine/hello.txt", "saved on the engine's side\n"}};
    check(agree(server, engineToken, {tray, engine}, &expected, patience),
          "a file saved on the engine's side appears in the program's folder");

    writeFile(programFolder / "from-program.txt", "saved in the program's folder\n");
    expected["from-program.txt"] = "saved in the program's folder\n";
    check(agree(server, engineToken, {tray, engine}, &expected, patience),
          "a file saved in the program's folder appears on the engine's side");

    writeFile(programFolder / "from-engine/hello.txt", "changed in the program's folder\n");
    expected["from-engine/hello.txt"] = "changed in the program's folder\n";
    std::filesystem::remove(engine / "from-program.txt");
    expected.erase("from-program.txt");
    check(agree(server, engineToken, {tray, engine}, &expected, patience),
          "a change in the program's folder and a deletion on the engine's side reach the other");

    // The program remembers what it knew: a file deleted just before it is killed, and one deleted
    // while it is not running, are deleted on the other side once it runs again.
    writeFile(engine / "doomed/killed.txt", "deleted just before the kill\n");
    writeFile(engine / "doomed/stopped.txt", "deleted while the program was not running\n");
    expected["doomed/killed.txt"] = "deleted just before the kill\n";
    expected["doomed/stopped.txt"] = "deleted while the program was not running\n";
    check(agree(server, engineToken, {tray, engine}, &expected, patience), "the files to delete reach the program");
    check(zarnith::testing::eventually(
              [] { return stateKnows("doomed/killed.txt") && stateKnows("doomed/stopped.txt"); }, patience),
          "the program keeps what it knows of them");
    std::filesystem::remove(programFolder / "doomed/killed.txt");
    std::cout << "the program ended with status " << program->kill() << " on SIGKILL" << std::endl;
    check(server.waitForEvent("disconnected", 1, patience), "the server saw the killed program's connection end");
    std::filesystem::remove(programFolder / "doomed/stopped.txt");
    expected.erase("doomed/killed.txt");
    expected.erase("doomed/stopped.txt");
    program = std::make_unique<Program>(zarnith, work / "zarnith-output-again.txt");
    check(server.waitForEvent("connected", 3, patience), "the program, started again, greets the server");
    check(agree(server, engineToken, {tray, engine}, &expected, patience),
          "deletions made just before the kill and while not running reach the other side");

    check(program->isRunning(), "the program is still running");
    // The program keeps SIGTERM's default action (it ends without stopping sync first); the server
    // must see the connection go either way.
    const int status = program->terminate();
    std::cout << "the program ended with status " << status << " on SIGTERM" << std::endl;
    check(server.waitForEvent("disconnected", 2, patience), "the server saw the program's connection end");
    engine.stop();
    check(server.stop() == 0, "the server ends with 0 on SIGTERM");
    std::string faults;
    for (const std::string& line : server.logLines())
        if (line.starts_with("bug") || line.starts_with("store-error") || line.starts_with("refused"))
            faults += "\n  " + line;
    check(faults.empty(), "the server logged no fault" + faults);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: tray_program_driver ZARNITH ZARNITH_CONNECT WORK_DIR\n";
        return 2;
    }
    const std::filesystem::path work = argv[3];
    // The package check plays against the installed server instead of the build's.
    const char* serverProgram = std::getenv("ZARNITH_SERVER_PROGRAM");
    ServerProcess server(serverProgram ? std::filesystem::path(serverProgram) : std::filesystem::path());
    try {
        play(argv[1], argv[2], work, server);
    } catch (const std::exception& error) {
        std::cout << "FAILED: " << error.what() << std::endl;
        std::cout << "server log:\n";
        for (const std::string& line : server.logLines())
            std::cout << "  " << line << "\n";
        std::cout << "zarnith-connect said:\n" << readFile(work / "connect.out") << std::endl;
        std::cout << "program output:\n" << readFile(work / "zarnith-output.txt") << std::endl;
        if (std::filesystem::exists(work / "zarnith-output-again.txt"))
            std::cout << "program output, started again:\n" << readFile(work / "zarnith-output-again.txt") << std::endl;
        return 1;
    }
    std::cout << "all checks passed" << std::endl;
    return 0;
}
