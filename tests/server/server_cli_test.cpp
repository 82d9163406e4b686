// SPDX-License-Identifier: Apache-2.0
// zarnith-server as a user runs it: the real program, its exit status and what it prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "protocol/Sha256.h"
#include "server/Tokens.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/TestPostgres.h"
#include "tests/support/LoopbackServer.h"

extern char** environ;

namespace zarnith::server::testing {
namespace {

namespace fs = std::filesystem;
using zarnith::testing::TempDir;
using zarnith::testing::writeFile;

struct Finished {
    int exitCode = -1;  // -1: killed, by a signal or for taking too long
    std::string out;
    std::string err;
};

// One run of the program, its output read as it comes. The home and data folders it would
// default to are the test's own.
class Program {
public:
    Program(const std::vector<std::string>& arguments, const fs::path& home) {
        std::vector<std::string> environment;
        for (char** variable = environ; *variable; ++variable) {
            const std::string_view entry(*variable);
            if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_DATA_HOME="))
                environment.emplace_back(entry);
        }
        environment.push_back("HOME=" + (home / "home").string());
        environment.push_back("XDG_DATA_HOME=" + (home / "xdg").string());
        std::vector<std::string> argv = {ZARNITH_SERVER_PROGRAM};
        argv.insert(argv.end(), arguments.begin(), arguments.end());

        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        const int spawned =
            posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, pointers(argv).data(), pointers(environment).data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (spawned != 0)
            throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(spawned));
    }

    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
        if (err_ >= 0)
            ::close(err_);
    }

    // The next line the program writes on standard error, without its line feed.
    std::optional<std::string> errorLine(std::chrono::milliseconds timeout = eventTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto end = result_.err.find('\n', errTaken_); end != std::string::npos) {
                std::string line = result_.err.substr(errTaken_, end - errTaken_);
                errTaken_ = end + 1;
                return line;
            }
            if (!pump(deadline))
                return std::nullopt;
        }
    }

    void signal(int number) { ::kill(pid_, number); }

    // Waits for the program to end; one that takes longer than `timeout` is killed.
    Finished finish(std::chrono::milliseconds timeout = eventTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pump(deadline)) {
        }
        if (out_ >= 0 || err_ >= 0)
            ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        result_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result_;
    }

private:
    static std::vector<char*> pointers(std::vector<std::string>& texts) {
        std::vector<char*> result;
        for (std::string& text : texts)
            result.push_back(text.data());
        result.push_back(nullptr);
        return result;
    }

    // Reads what is there before the deadline; false once both pipes are closed or time is up.
    bool pump(std::chrono::steady_clock::time_point deadline) {
        if (out_ < 0 && err_ < 0)
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return false;
        pollfd watched[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(watched, 2, static_cast<int>(left.count())) <= 0)
            return errno == EINTR;
        readFrom(watched[0], out_, result_.out);
        readFrom(watched[1], err_, result_.err);
        return true;
    }

    static void readFrom(const pollfd& watched, int& fd, std::string& into) {
        if (fd < 0 || watched.revents == 0)
            return;
        char buffer[4096];
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            into.append(buffer, static_cast<std::size_t>(count));
        } else {
            ::close(fd);
            fd = -1;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    Finished result_;
    std::size_t errTaken_ = 0;
};

class ServerCommandTest : public ::testing::Test {
protected:
    Finished run(const std::vector<std::string>& arguments) { return Program(arguments, temp.path()).finish(); }

    std::string addToken(const std::string& name, const std::string& space) {
        const Finished added = run({"token", "add", name, "--space", space, "--data", data.string()});
        EXPECT_EQ(added.exitCode, 0) << added.err;
        return added.out.substr(0, added.out.find('\n'));
    }

    TempDir temp;
    const fs::path data = temp / "data";
};

TEST_F(ServerCommandTest, HelpIsShownForEveryCommand) {
    const std::vector<std::vector<std::string>> cases = {
        {"--help"},
        {"-h"},
        {"help"},
        {"serve", "--help"},
        {"serve", "--listen", "127.0.0.1:1", "--help"},
        {"token", "--help"},
        {"token", "add", "--help"},
        {"token", "list", "--help"},
        {"token", "revoke", "--help"},
        {"versions", "--help"},
        {"restore", "--help"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const Finished finished = run(arguments);
        EXPECT_EQ(finished.exitCode, 0);
        EXPECT_TRUE(finished.out.starts_with("Usage: zarnith-server COMMAND")) << finished.out;
        EXPECT_EQ(finished.err, "");
    }
    // Help opens no store.
    EXPECT_FALSE(fs::exists(temp / "xdg")) << "a data folder was made";
}

TEST_F(ServerCommandTest, MistakesEndWithOneLineAndAFailure) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string takenPort = std::to_string(taken.local_endpoint().port());
    writeFile(temp / "a file", "not a folder");
    writeFile(temp / "garbage.pem", "not a certificate\n");
    const auto certificates = zarnith::testing::makeTestCertificates();
    const auto others = zarnith::testing::makeTestCertificates();
    writeFile(temp / "server.pem", certificates.serverCertificatePem);
    writeFile(temp / "other.key", others.serverKeyPem);
    ASSERT_FALSE(addToken("laptop", "team").empty());

    const std::string d = data.string();
    const std::string file = (temp / "a file").string();
    const std::string free = "127.0.0.1:0";
    const std::string unmigrated = zarnith::testing::postgres::freshDatabase("unmigrated");
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
    };
    const std::vector<Case> cases = {
        {"an unknown option", {"serve", "--port", "8080", "--data", d}},
        {"an option without its value", {"serve", "--data"}},
        {"an unknown command", {"sync", "--data", d}},
        {"an address without a port", {"serve", "--listen", "127.0.0.1", "--data", d}},
        {"a port out of range", {"serve", "--listen", "127.0.0.1:70000", "--data", d}},
        {"an address that is no address", {"serve", "--listen", "nowhere:8080", "--data", d}},
        {"a certificate without its key", {"serve", "--tls-cert", (temp / "server.pem").string(), "--data", d}},
        {"days that are no number", {"serve", "--keep-versions", "many", "--data", d}},
        {"words after serve", {"serve", "now", "--data", d}},
        // Without --data: these must not get as far as the default data folder.
        {"a token without a name", {"token", "add"}},
        {"an unknown token command", {"token", "rename", "a", "b"}},
        {"versions without a path", {"versions", "team"}},
        {"a token name taken", {"token", "add", "laptop", "--data", d}},
        {"revoking a token that does not exist", {"token", "revoke", "nobody", "--data", d}},
        {"restoring a path without versions", {"restore", "team", "nothing.txt", "--data", d}},
        {"a data folder that is a file", {"serve", "--listen", free, "--data", file}},
        {"listing tokens in a data folder that is a file", {"token", "list", "--data", file}},
        {"a port in use", {"serve", "--listen", "127.0.0.1:" + takenPort, "--data", d}},
        {"TLS files that do not exist",
         {"serve", "--listen", free, "--tls-cert", (temp / "none.pem").string(), "--tls-key",
          (temp / "none.key").string(), "--data", d}},
        {"TLS files that hold no certificate",
         {"serve", "--listen", free, "--tls-cert", (temp / "garbage.pem").string(), "--tls-key",
          (temp / "garbage.pem").string(), "--data", d}},
        {"a store that is no PostgreSQL URL", {"serve", "--listen", free, "--store", d}},
        {"two stores", {"token", "list", "--store", "postgresql:///zarnith", "--data", d}},
        {"a database never migrated", {"serve", "--listen", free, "--store", unmigrated}},
        {"a database that cannot be reached", {"token", "list", "--store", "postgresql:///postgres?host=/nonexistent"}},
        {"a key that is not the certificate's",
         {"serve", "--listen", free, "--tls-cert", (temp / "server.pem").string(), "--tls-key",
          (temp / "other.key").string(), "--data", d}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Finished finished = run(c.arguments);
        EXPECT_GT(finished.exitCode, 0);
        EXPECT_EQ(std::count(finished.err.begin(), finished.err.end(), '\n'), 1) << finished.err;
        EXPECT_TRUE(finished.err.starts_with("zarnith-server: ")) << finished.err;
        EXPECT_EQ(finished.out, "");
    }
    // Mistakes made before any store is needed leave no data folder behind.
    EXPECT_FALSE(fs::exists(temp / "xdg")) << "a data folder was made";
    EXPECT_FALSE(fs::exists(temp / "home")) << "a data folder was made";
}

// A database is laid out by migrate, once; every command then works on it, and the password in its
// URL is never printed.
TEST_F(ServerCommandTest, MigrateLaysOutADatabaseOnce) {
    const std::string url = zarnith::testing::postgres::freshDatabase("migrate") + "&password=hunter2";
    const Finished unmigrated = run({"token", "list", "--store", url});
    EXPECT_EQ(unmigrated.exitCode, 1);
    EXPECT_NE(unmigrated.err.find("run zarnith-server migrate"), std::string::npos) << unmigrated.err;

    const Finished first = run({"migrate", "--store", url});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_TRUE(first.out.starts_with("migrated the database postgresql://")) << first.out;
    EXPECT_NE(first.out.find("from layout 0 to 1"), std::string::npos) << first.out;
    const Finished again = run({"migrate", "--store", url});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("is up to date"), std::string::npos) << again.out;

    const Finished added = run({"token", "add", "laptop", "--space", "team", "--store", url});
    EXPECT_EQ(added.exitCode, 0) << added.err;
    const Finished listed = run({"token", "list", "--store", url});
    EXPECT_EQ(listed.out, "laptop\tteam\n");
    for (const Finished* finished : {&unmigrated, &first, &again, &added, &listed})
        EXPECT_EQ((finished->out + finished->err).find("hunter2"), std::string::npos) << finished->out << finished->err;
}

TEST_F(ServerCommandTest, ATokenIsShownOnceAndNeverListed) {
    const Finished added = run({"token", "add", "laptop", "--space", "team", "--data", data.string()});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_TRUE(added.out.size() == 65 && added.out.back() == '\n' &&
                std::all_of(added.out.begin(), added.out.end() - 1,
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        << added.out;
    EXPECT_EQ(added.err, "");
    const std::string token = added.out.substr(0, 64);
    ASSERT_EQ(run({"token", "add", "phone", "--data", data.string()}).exitCode, 0);

    const Finished listed = run({"token", "list", "--data", data.string()});
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(listed.out, "laptop\tteam\nphone\tdefault\n");
    EXPECT_EQ(listed.out.find(token), std::string::npos);
    EXPECT_EQ(listed.out.find(Tokens::digest(token)), std::string::npos);

    // The printed token is the one the store knows, for its space.
    {
        auto store = SqliteStore::open(data);
        ASSERT_TRUE(store);
        auto found = (*store)->findToken(Tokens::digest(token));
        ASSERT_TRUE(found && *found);
        EXPECT_EQ((*found)->space, "team");
    }

    const Finished revoked = run({"token", "revoke", "laptop", "--data", data.string()});
    EXPECT_EQ(revoked.exitCode, 0) << revoked.err;
    EXPECT_EQ(run({"token", "list", "--data", data.string()}).out, "phone\tdefault\n");
}

TEST_F(ServerCommandTest, ServeAnswersDevicesUntilTerminated) {
    const std::string token = addToken("laptop", "team");
    Program server({"serve", "--listen", "127.0.0.1:0", "--data", data.string()}, temp.path());
    const auto serving = server.errorLine();
    ASSERT_TRUE(serving) << "no line from the server";
    const std::string prefix = "serving websocket=ws://127.0.0.1:";
    ASSERT_TRUE(serving->starts_with(prefix)) << *serving;
    const auto port = static_cast<unsigned short>(std::stoi(serving->substr(prefix.size())));

    WireDevice device(port);
    device.greet(token, "laptop");
    ASSERT_EQ(device.putAndAsk("a.txt", at(200), "hello"), put("a.txt", at(200), "hello"));
    const HttpAnswer manifest =
        httpGet("http://127.0.0.1:" + std::to_string(port) + "/files?format=manifest", "Bearer " + token);
    EXPECT_EQ(manifestLines(manifest.body), "a.txt=" + std::to_string(at(200)) + "\n");

    server.signal(SIGTERM);
    EXPECT_EQ(device.waitForEnd(), 1001);
    const Finished finished = server.finish();
    EXPECT_EQ(finished.exitCode, 0);
    EXPECT_TRUE(finished.err.ends_with("\nstopped\n")) << finished.err;
    EXPECT_EQ(finished.err.find(token), std::string::npos) << "the token was logged";
}

// What a person compares before a device trusts a certificate of their own: the fingerprint the
// server prints is the one openssl prints for the same file.
TEST_F(ServerCommandTest, ATlsServerAndTokenAddPrintTheCertificatesFingerprint) {
    const auto certificates = zarnith::testing::makeTestCertificates();
    writeFile(temp / "server.pem", certificates.serverCertificatePem);
    writeFile(temp / "server.key", certificates.serverKeyPem);
    const std::string pem = (temp / "server.pem").string();
    FILE* openssl = ::popen(("openssl x509 -noout -fingerprint -sha256 -in '" + pem + "'").c_str(), "r");
    ASSERT_NE(openssl, nullptr);
    char printed[256] = {};
    const bool read = std::fgets(printed, sizeof printed, openssl) != nullptr;
    const int status = ::pclose(openssl);
    if (!read || status != 0)
        GTEST_SKIP() << "no openssl program to compare with";
    std::string fingerprint = printed;
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    fingerprint.pop_back();  // the line feed
    ASSERT_EQ(fingerprint.size(), 95u) << fingerprint;

    const Finished added = run({"token", "add", "laptop", "--tls-cert", pem, "--data", data.string()});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(added.out.size(), 65u) << "the token alone on standard output: " << added.out;
    EXPECT_EQ(added.err, "Connect the device with: zarnith-connect --pin " + fingerprint +
                             " wss://HOST:PORT/ws, this token on its standard input.\n");
    const Finished notACertificate =
        run({"token", "add", "phone", "--tls-cert", (temp / "server.key").string(), "--data", data.string()});
    EXPECT_EQ(notACertificate.exitCode, 1);
    EXPECT_EQ(run({"token", "list", "--data", data.string()}).out, "laptop\tdefault\n") << "no token for a mistake";

    Program server({"serve", "--listen", "127.0.0.1:0", "--tls-cert", pem, "--tls-key", (temp / "server.key").string(),
                    "--data", data.string()},
                   temp.path());
    // Said before "serving", which tells that the start is complete.
    const auto certificate = server.errorLine();
    ASSERT_TRUE(certificate);
    EXPECT_EQ(*certificate, "certificate sha256=" + fingerprint + " file=" + pem);
    const auto serving = server.errorLine();
    ASSERT_TRUE(serving && serving->starts_with("serving websocket=wss://127.0.0.1:")) << serving.value_or("");
    server.signal(SIGTERM);
    EXPECT_EQ(server.finish().exitCode, 0);
}

TEST_F(ServerCommandTest, ARestoredVersionReachesEveryConnectedDevice) {
    TestServer server;
    server.start();
    const std::string token = server.addToken("laptop");
    WireDevice laptop(server.port()), desk(server.port());
    laptop.greet(token, "laptop");
    desk.greet(token, "desk");
    ASSERT_FALSE(laptop.send(putMessage("doc.txt", at(100), "first draft")));
    ASSERT_EQ(desk.next(), put("doc.txt", at(100), "first draft"));
    ASSERT_FALSE(laptop.send(putMessage("doc.txt", at(200), "second draft")));
    ASSERT_EQ(desk.next(), put("doc.txt", at(200), "second draft"));
    const std::string folder = server.dataFolder().string();

    const Finished versions = run({"versions", "team", "doc.txt", "--data", folder});
    EXPECT_EQ(versions.exitCode, 0) << versions.err;
    // The current version first, so that the list shows what a restore would replace.
    EXPECT_TRUE(versions.out.starts_with("MTIME_NS\tMODIFIED\tREPLACED\tSIZE\tDEVICE\tSHA256\n" +
                                         std::to_string(at(200)) + "\t2023-11-14T22:13:20Z\tcurrent\t12\tlaptop\t" +
                                         Sha256::of("second draft") + "\n" + std::to_string(at(100)) +
                                         "\t2023-11-14T22:13:20Z\t"))
        << versions.out;
    EXPECT_TRUE(versions.out.ends_with("\t11\tlaptop\t" + Sha256::of("first draft") + "\n")) << versions.out;

    // The MODIFIED column names a version as well as MTIME_NS does, while it names one alone.
    const Finished wrongTime = run({"restore", "team", "doc.txt", "--at", "2023-11-14T22:13:21Z", "--data", folder});
    EXPECT_EQ(wrongTime.exitCode, 1);
    EXPECT_NE(wrongTime.err.find("no kept version of doc.txt has the time 2023-11-14T22:13:21Z"), std::string::npos)
        << wrongTime.err;
    const Finished restored = run({"restore", "team", "doc.txt", "--at", "2023-11-14T22:13:20Z", "--data", folder});
    EXPECT_EQ(restored.exitCode, 0) << restored.err;
    EXPECT_EQ(restored.out, "restored doc.txt from " + std::to_string(at(100)) + "\n");
    // Made by another process, so it goes to every device, the laptop included, as the newest.
    for (WireDevice* device : {&laptop, &desk}) {
        const auto message = device->next();
        ASSERT_TRUE(message);
        EXPECT_TRUE(message->starts_with("put doc.txt ") && message->ends_with(" first draft")) << *message;
        EXPECT_GT(std::stoll(message->substr(12)), at(200)) << *message;
    }
}

}  // namespace
}  // namespace zarnith::server::testing
