// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the server benchmarks share: timing, the in-process server on either store, the bench's
// device, child processes and their output.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <libpq-fe.h>
#include <sqlite3.h>

#include "protocol/MessageReader.h"
#include "protocol/Messages.h"
#include "protocol/ServerManifest.h"
#include "protocol/Sha256.h"
#include "server/DeviceRequests.h"
#include "server/PostgresStore.h"
#include "server/Rules.h"
#include "server/SqliteStore.h"
#include "server/SyncServer.h"
#include "server/Tokens.h"
#include "sync/HttpClient.h"
#include "sync/WebSocket.h"
#include "tests/support/PipeLines.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPostgres.h"

extern char** environ;

namespace zarnith::server::bench {

using namespace std::chrono;

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using zarnith::testing::TempDir;

constexpr std::int64_t firstTime = 1'700'000'000'000'000'000;
inline const std::string space = "bench";

// The bench's own messages; standard error itself goes to /dev/null while a server logs there.
inline FILE* report = stderr;

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(report, "server_bench: %s\n", what.c_str());
    std::fflush(report);
    std::_Exit(1);  // threads may still be waiting on a server that never answered
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double secondsSince(steady_clock::time_point start) {
    return duration<double>(steady_clock::now() - start).count();
}

template <class F>
double secondsOf(F&& work) {
    const auto started = steady_clock::now();
    work();
    return secondsSince(started);
}

inline std::string randomBytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = generator();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

inline std::string numbered(const char* format, int value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A path in folders of 1,000, as a real tree would spread them.
inline std::string treePath(int index) {
    return numbered("folder-%03d/", index / 1000) + numbered("file-%06d.txt", index);
}

template <class T>
T await(asio::awaitable<T> work, const std::string& what, seconds timeout = seconds(300)) {
    auto future = asio::co_spawn(sharedWorkerPool(), std::move(work), asio::use_future);
    if (future.wait_for(timeout) != std::future_status::ready)
        fail("timed out: " + what);
    return future.get();
}

// Points standard error at /dev/null for its lifetime: the server logs a line per change, which a
// real server would hand to its journal.
class QuietLog {
public:
    QuietLog() : saved_(::dup(2)) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 2);
        ::close(null);
    }
    ~QuietLog() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

private:
    int saved_;
};

enum class Backend { embedded, postgres };

inline const char* nameOf(Backend backend) { return backend == Backend::embedded ? "embedded store" : "PostgreSQL"; }

// The stores this run measures: PostgreSQL only beside a server to measure it on, and a note
// in its place otherwise.
inline std::vector<Backend> backends() {
    const char* folder = std::getenv("ZARNITH_TEST_POSTGRES");
    if (folder && *folder)
        return {Backend::embedded, Backend::postgres};
    std::printf(
        "(PostgreSQL lines skipped: ZARNITH_TEST_POSTGRES names no server folder; "
        "tests/scripts/postgres.sh start DIR makes one)\n");
    std::fflush(stdout);
    return {Backend::embedded};
}

// The database a URL of the test server names, between its slash and its options.
inline std::string databaseOf(const std::string& url) {
    const auto slash = url.find('/', url.find('@'));
    return url.substr(slash + 1, url.find('?', slash) - slash - 1);
}

struct SameDatabase {};

// A server in this process on its own I/O thread, over a SqliteStore in a fresh folder or a
// PostgresStore in a fresh database.
class InProcessServer {
public:
    explicit InProcessServer(Backend backend = Backend::embedded, const std::function<void(Store&)>& fill = {})
        : backend_(backend) {
        if (backend == Backend::postgres) {
            try {
                url_ = testing::postgres::freshDatabase("bench");
            } catch (const std::exception& error) {
                fail(std::string("no database: ") + error.what());
            }
            std::string detail;
            if (auto migrated = PostgresStore::migrate(url_, detail); !migrated)
                fail("cannot lay out " + url_ + ": " + migrated.error().message() + " " + detail);
        }
        std::unique_ptr<Store> store = openStore();
        token_ = Tokens::generate();
        if (const std::error_code error = store->addToken("bench", space, Tokens::digest(token_)))
            fail("cannot add a token: " + error.message());
        if (fill)
            fill(*store);
        serve(std::move(store));
    }

    // Another instance over the same database as `first`, sharing its tokens: what a second
    // machine behind a load balancer runs.
    InProcessServer(const InProcessServer& first, SameDatabase) : backend_(first.backend_), url_(first.url_) {
        if (backend_ != Backend::postgres)
            fail("only PostgreSQL serves several instances");
        token_ = first.token_;
        ownsDatabase_ = false;
        serve(openStore());
    }

    ~InProcessServer() {
        server_->stop();
        thread_.join();
        server_.reset();
        if (backend_ == Backend::postgres && ownsDatabase_) {
            // Dropped at once: a run of the bench leaves no databases of 100,000 rows behind.
            PGconn* conn = PQconnectdb(testing::postgres::serverUrl().c_str());
            PQclear(PQexec(conn, ("DROP DATABASE IF EXISTS " + databaseOf(url_) + " WITH (FORCE)").c_str()));
            PQfinish(conn);
        }
    }
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    // A handle of the bench's own on the server's store, beside the server's.
    std::unique_ptr<Store> openStore() const {
        if (backend_ == Backend::embedded) {
            auto store = SqliteStore::open(data());
            if (!store)
                fail("cannot open a store: " + store.error().message());
            return std::move(*store);
        }
        std::string detail;
        auto store = PostgresStore::open(url_, detail);
        if (!store)
            fail("cannot open " + url_ + ": " + store.error().message() + " " + detail);
        return std::move(*store);
    }

    Backend backend() const { return backend_; }
    std::filesystem::path data() const { return folder_ / "data"; }
    const std::string& databaseUrl() const { return url_; }
    const std::string& token() const { return token_; }
    std::string wsUrl() const { return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws"; }
    std::string manifestUrl() const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + "/files?format=manifest";
    }

private:
    void serve(std::unique_ptr<Store> store) {
        ServerConfig config;
        config.port = 0;
        auto server = SyncServer::create(std::move(config), std::move(store));
        if (!server)
            fail("cannot serve: " + server.error().message());
        server_ = std::move(*server);
        thread_ = std::thread([this] { server_->run(); });
    }

    const Backend backend_;
    TempDir folder_;
    std::string url_;
    bool ownsDatabase_ = true;
    std::string token_;
    std::unique_ptr<SyncServer> server_;
    std::thread thread_;
};

// One device's end of a WebSocket, driven from the bench's thread.
class BenchDevice {
public:
    explicit BenchDevice(const std::string& url)
        : connection_(openWebSocket(sharedWorkerPool().get_executor(), boost::urls::parse_uri(url).value(), {})) {}
    ~BenchDevice() { connection_->close(); }
    BenchDevice(const BenchDevice&) = delete;
    BenchDevice& operator=(const BenchDevice&) = delete;

    void send(std::string text) { connection_->queueText(std::move(text)); }
    const std::shared_ptr<WebSocketConnection>& connection() const { return connection_; }

    // The next message, whole and parsed.
    boost::json::object receive(const std::string& what) {
        auto message = await(connection_->receive(), what);
        if (!message)
            fail(what + ": " + message.error().message());
        boost::json::value json = boost::json::parse(message->payload);
        if (!json.is_object())
            fail(what + ": not an object");
        return json.get_object();
    }

    // Waits for the server's request for `path` alone: what a greeting that names one file the
    // space lacks (or holds older) ends with, once the server has reconciled it.
    void expectRequest(const std::string& path, const std::string& what) {
        const boost::json::object message = receive(what);
        const auto* paths = message.if_contains("paths");
        if (Messages::stringMember(message, "type") != "request" || !paths || !paths->is_array() ||
            paths->get_array().size() != 1 || !paths->get_array()[0].is_string() ||
            paths->get_array()[0].get_string() != path)
            fail(what + ": expected a request for " + path + ", got " + boost::json::serialize(message));
    }

    // Greets with an empty folder but for `marker`, which the server then asks for.
    void greet(const std::string& token, const std::string& name, const std::string& marker) {
        Manifest manifest;
        manifest.emplace(marker, firstTime);
        send(Messages::hello(token, name, manifest));
        expectRequest(marker, name + "'s greeting");
    }

private:
    std::shared_ptr<WebSocketConnection> connection_;
};

inline asio::awaitable<void> keepReading(std::shared_ptr<WebSocketConnection> connection) {
    for (;;) {
        // Not in the loop's condition: GCC 12 miscompiles a co_await there.
        const Result<WebSocketMessage> message = co_await connection->receive();
        if (!message)
            co_return;
    }
}

// What a PostgreSQL line says when it was given fewer files than the embedded store's.
inline std::string fewerNote(int files, int postgresFiles) {
    return postgresFiles < files
               ? " (fewer files than the embedded store's " + std::to_string(files) + ", to keep the run short)"
               : "";
}

// Counts a message's bytes as they arrive and keeps its two ends, so that many devices can take
// a large put at once without spending the processor on decoding it.
class CountingSink final : public MessageSink {
public:
    void append(std::string_view part, std::size_t) override {
        if (count == 0)
            firstByte = steady_clock::now();
        if (head.size() < 256)
            head.append(part.substr(0, 256 - head.size()));
        tail.append(part.substr(part.size() - std::min<std::size_t>(part.size(), 2)));
        if (tail.size() > 2)
            tail.erase(0, tail.size() - 2);
        count += part.size();
    }

    std::size_t count = 0;
    std::string head;
    std::string tail;
    steady_clock::time_point firstByte;
};

struct Arrival {
    Result<WebSocketMessage> message;
    steady_clock::time_point at;
};

inline asio::awaitable<Arrival> arrival(std::shared_ptr<WebSocketConnection> connection,
                                        std::shared_ptr<MessageSink> sink) {
    auto message = co_await connection->receive(std::move(sink));
    co_return Arrival{std::move(message), steady_clock::now()};
}

// One file to put, framed as the engine frames it: its base64 in pieces, each a frame.
struct Upload {
    std::string path;
    std::string hash;
    std::shared_ptr<const std::string> bytes;
    std::string head;  // of the message, up to its data
    std::uint64_t size = 0;
};

// A program started with its standard output or error (`captured`, 1 or 2) on a pipe.
struct Child {
    pid_t pid = -1;
    int output = -1;
};

inline Child start(const std::vector<std::string>& arguments, int captured) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        fail("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], captured);
    posix_spawn_file_actions_addopen(&actions, captured == 1 ? 2 : 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    Child child;
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        fail("cannot start " + arguments[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    child.output = pipeEnds[0];
    return child;
}

inline void stop(const Child& child) {
    ::kill(child.pid, SIGTERM);
    ::waitpid(child.pid, nullptr, 0);
}

// Reads a server's lines as they come, so that its writes never block, and counts those that
// start with `counted`.
class LineCounter {
public:
    LineCounter(int fd, std::string counted) : counted_(std::move(counted)), thread_([this, fd] { read(fd); }) {}
    ~LineCounter() { thread_.join(); }  // the pipe ends with its writer
    LineCounter(const LineCounter&) = delete;
    LineCounter& operator=(const LineCounter&) = delete;

    // The first line that starts with `prefix`, once it has come.
    std::string first(const std::string& prefix) {
        std::unique_lock lock(mutex_);
        std::string found;
        if (!changed_.wait_for(lock, seconds(30),
                               [&] {
                                   for (const std::string& line : firstLines_) {
                                       if (line.rfind(prefix, 0) == 0) {
                                           found = line;
                                           return true;
                                       }
                                   }
                                   return ended_;
                               }) ||
            found.empty())
            fail("no line starting with \"" + prefix + "\"");
        return found;
    }
    void waitForCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, minutes(2), [&] { return count_ >= count || ended_; }) || count_ < count)
            fail("only " + std::to_string(count_) + " of " + std::to_string(count) + " devices were greeted");
    }

private:
    void read(int fd) {
        for (std::string line = testing::readLine(fd); !line.empty(); line = testing::readLine(fd)) {
            std::lock_guard lock(mutex_);
            if (firstLines_.size() < 8)
                firstLines_.push_back(line);
            count_ += line.rfind(counted_, 0) == 0;
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    const std::string counted_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> firstLines_;
    std::size_t count_ = 0;
    bool ended_ = false;
    std::thread thread_;
};

// The benchmarks, one file each; see main.cpp.
int hello(int files, int runs, int postgresFiles);
int ingest(int files, int runs, int postgresFiles);
int fanout(int mib, int receivers, int runs);
int crossInstance(int puts, int runs);
int idleMemory(std::size_t devices);
int bareServer();
int forwardMemory(int mib, int receivers);

}  // namespace zarnith::server::bench
