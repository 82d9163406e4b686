// SPDX-License-Identifier: Apache-2.0
// zarnith-server under load, each figure printed beside its target and a limit timed in the same run:
//   server_bench hello [FILES] [RUNS] [PGFILES]   a greeting whose manifest matches a space of FILES
//                                             files (PGFILES on PostgreSQL), from the hello sent until
//                                             the server has reconciled it; the server's parts and a
//                                             floor of the same work beside it
//   server_bench ingest [FILES] [RUNS] [PGFILES]  FILES puts of 4 KiB from one device over one
//                                             WebSocket, from the first sent until the store holds the
//                                             last; beside the same files written by a plain loop
//   server_bench fanout [MIB] [DEVICES] [RUNS]  one put forwarded to DEVICES devices, until the last
//                                             has it whole; beside the same put to one device
//   server_bench cross-instance [PUTS] [RUNS]  4 KiB puts one at a time from a device on one server
//                                             instance to a device on another over one PostgreSQL
//                                             database; beside the same through one server
//   server_bench idle-memory [DEVICES]        the real zarnith-server's resident memory per greeted
//                                             idle device; beside a bare Beast WebSocket server's
//   server_bench forward-memory [MIB] [DEVICES]  the real zarnith-server's peak memory above idle
//                                             while one device's put reaches DEVICES others
// Every server but the last two runs in this process, once over a SqliteStore in a fresh folder on the
// disk and once over a PostgresStore in a fresh database on the server whose folder
// ZARNITH_TEST_POSTGRES names (tests/scripts/postgres.sh); without it the PostgreSQL lines are
// skipped.
// With no command (or --benchmark_* options) it runs the in-process benchmarks of the server's rules.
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

using namespace zarnith;
using namespace zarnith::server;
using namespace std::chrono;

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testing::TempDir;

constexpr std::int64_t firstTime = 1'700'000'000'000'000'000;
const std::string space = "bench";

// The bench's own messages; standard error itself goes to /dev/null while a server logs there.
FILE* report = stderr;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(report, "server_bench: %s\n", what.c_str());
    std::fflush(report);
    std::_Exit(1);  // threads may still be waiting on a server that never answered
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double secondsSince(steady_clock::time_point start) { return duration<double>(steady_clock::now() - start).count(); }

template <class F>
double secondsOf(F&& work) {
    const auto started = steady_clock::now();
    work();
    return secondsSince(started);
}

std::string randomBytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = generator();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

std::string numbered(const char* format, int value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A path in folders of 1,000, as a real tree would spread them.
std::string treePath(int index) { return numbered("folder-%03d/", index / 1000) + numbered("file-%06d.txt", index); }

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

const char* nameOf(Backend backend) { return backend == Backend::embedded ? "embedded store" : "PostgreSQL"; }

// The stores this run measures: PostgreSQL only beside a server to measure it on, and a note
// in its place otherwise.
std::vector<Backend> backends() {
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
std::string databaseOf(const std::string& url) {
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
class Device {
public:
    explicit Device(const std::string& url)
        : connection_(openWebSocket(sharedWorkerPool().get_executor(), boost::urls::parse_uri(url).value(), {})) {}
    ~Device() { connection_->close(); }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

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

asio::awaitable<void> keepReading(std::shared_ptr<WebSocketConnection> connection) {
    for (;;) {
        // Not in the loop's condition: GCC 12 miscompiles a co_await there.
        const Result<WebSocketMessage> message = co_await connection->receive();
        if (!message)
            co_return;
    }
}

// --- hello ---

// The space's paths and times, read with one query straight from the server's database.
std::unordered_map<std::string, std::int64_t> sqliteTimes(const std::filesystem::path& database) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db, "SELECT path, time FROM entries WHERE space = ?1", -1, &query, nullptr);
    sqlite3_bind_text(query, 1, space.c_str(), -1, SQLITE_STATIC);
    std::unordered_map<std::string, std::int64_t> held;
    while (sqlite3_step(query) == SQLITE_ROW)
        held.emplace(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)), sqlite3_column_int64(query, 1));
    sqlite3_finalize(query);
    sqlite3_close(db);
    return held;
}

std::unordered_map<std::string, std::int64_t> postgresTimes(PGconn* conn) {
    const char* values[] = {space.c_str()};
    PGresult* result =
        PQexecParams(conn, "SELECT path, time FROM entries WHERE space = $1", 1, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(result) != PGRES_TUPLES_OK)
        fail(std::string("the floor's query failed: ") + PQresultErrorMessage(result));
    std::unordered_map<std::string, std::int64_t> held;
    const int rows = PQntuples(result);
    held.reserve(static_cast<std::size_t>(rows));
    for (int row = 0; row < rows; ++row) {
        const char* time = PQgetvalue(result, row, 1);
        std::int64_t value = 0;
        std::from_chars(time, time + PQgetlength(result, row, 1), value);
        held.emplace(std::string(PQgetvalue(result, row, 0), static_cast<std::size_t>(PQgetlength(result, row, 0))),
                     value);
    }
    PQclear(result);
    return held;
}

// The least any server does with such a greeting: parse it, list the space's paths and times with
// one query, and compare the two in a plain hash map. PostgreSQL is connected to beforehand, as a
// server keeps its connection.
double helloFloor(const std::string& helloText, const InProcessServer& server) {
    PGconn* conn = nullptr;
    if (server.backend() == Backend::postgres) {
        conn = PQconnectdb(server.databaseUrl().c_str());
        if (PQstatus(conn) != CONNECTION_OK)
            fail(std::string("the floor cannot connect: ") + PQerrorMessage(conn));
    }
    const double seconds = secondsOf([&] {
        const boost::json::value hello = boost::json::parse(helloText);
        const auto held = conn ? postgresTimes(conn) : sqliteTimes(server.data() / "store.db");
        std::size_t differ = 0;
        for (const auto& member : hello.at("manifest").get_object()) {
            const auto found = held.find(std::string(member.key()));
            differ += found == held.end() || found->second != member.value().to_number<std::int64_t>();
        }
        if (differ != 1)
            fail("the floor found " + std::to_string(differ) + " files to reconcile, not 1");
    });
    PQfinish(conn);
    return seconds;
}

void helloOn(Backend backend, int files, int runs, const std::string& fewer) {
    constexpr double targetSeconds = 1.0;
    // Every file shares one content: reconciling reads no content, and the setup stays short.
    const auto content = std::make_shared<const std::string>("bench");
    const std::string hash = Sha256::of(*content);
    InProcessServer server(backend, [&](Store& store) {
        std::vector<Change> batch;
        for (int i = 0; i < files; ++i) {
            Change change;
            change.space = space;
            change.entry = {.kind = Entry::Kind::file,
                            .path = treePath(i),
                            .timeNs = firstTime + i,
                            .hash = hash,
                            .size = content->size(),
                            .device = "seed",
                            .sequence = 0};
            change.bytes = content;
            batch.push_back(std::move(change));
            if (batch.size() == 4096 || i + 1 == files) {
                if (auto applied = store.apply(batch); !applied)
                    fail("cannot fill the space: " + applied.error().message());
                batch.clear();
            }
        }
    });

    // The device holds every file at the space's time but the last, which it holds newer: the
    // server's request for it marks the end of the reconciliation, and nothing else is sent.
    Manifest manifest;
    manifest.reserve(static_cast<std::size_t>(files));
    for (int i = 0; i < files; ++i)
        manifest.emplace(treePath(i), firstTime + i + (i + 1 == files ? 1 : 0));
    const std::string marker = treePath(files - 1);
    const std::string helloText = Messages::hello(server.token(), "bench-device", manifest);

    // The server's parts, on a second handle to its store.
    const std::unique_ptr<Store> store = server.openStore();
    std::vector<double> walls, reads, listings, reconciles, floors, ratios;
    for (int run = 0; run <= runs; ++run) {
        Manifest read;
        const double readSeconds = secondsOf([&] {
            auto parsed = MessageReader::read(helloText);
            if (!parsed || !parsed->json.is_object())
                fail("the hello does not parse");
            read = DeviceRequests::readManifest(parsed->json.get_object().if_contains("manifest"));
        });
        Result<std::vector<Entry>> entries;
        const double listSeconds = secondsOf([&] { entries = store->entries(space); });
        if (!entries)
            fail("cannot list the space: " + entries.error().message());
        Rules::Reconciliation plan;
        const double reconcileSeconds = secondsOf([&] {
            plan = Rules::reconcile(*entries, read, [&](const std::string& key, std::int64_t time) {
                auto held = store->heldTime(space, key, time);
                return !held || *held;
            });
        });
        if (plan.requests.size() != 1 || !plan.puts.empty() || !plan.deletes.empty())
            fail("the space and the manifest do not differ by one file");
        const double floor = helloFloor(helloText, server);

        Device device(server.wsUrl());
        std::string text = helloText;
        const auto sent = steady_clock::now();
        device.send(std::move(text));
        device.expectRequest(marker, "the reconciliation");
        const double wall = secondsSince(sent);
        if (run == 0)
            continue;  // warm-up
        walls.push_back(wall);
        reads.push_back(readSeconds);
        listings.push_back(listSeconds);
        reconciles.push_back(reconcileSeconds);
        floors.push_back(floor);
        ratios.push_back(wall / floor);
    }
    std::printf(
        "hello, %d files in step, %s%s: %.3f s from the hello to the end of its reconciliation (target at "
        "most %.0f s: %.2f of it); in the server: reading the hello %.3f s, listing the space %.3f s, "
        "reconciling %.3f s; floor (json::parse, one SELECT, a plain hash map) %.3f s, the whole takes %.2fx "
        "the floor (median of %d)\n",
        files, nameOf(backend), fewer.c_str(), median(walls), targetSeconds, median(walls) / targetSeconds,
        median(reads), median(listings), median(reconciles), median(floors), median(ratios), runs);
    std::fflush(stdout);
}

// What a PostgreSQL line says when it was given fewer files than the embedded store's.
std::string fewerNote(int files, int postgresFiles) {
    return postgresFiles < files
               ? " (fewer files than the embedded store's " + std::to_string(files) + ", to keep the run short)"
               : "";
}

int hello(int files, int runs, int postgresFiles) {
    QuietLog quiet;
    for (const Backend backend : backends()) {
        if (backend == Backend::embedded)
            helloOn(backend, files, runs, "");
        else
            helloOn(backend, postgresFiles, runs, fewerNote(files, postgresFiles));
    }
    return 0;
}

// --- ingest ---

constexpr std::size_t storeBatch = ServerLimits{}.batchChanges;

// The least a durable ingest of these files costs: each content written as a file of its own and
// the files made durable once per batch of the server's size, as the store does, without the
// network, the messages or the database.
double plainWrites(const std::vector<std::string>& contents) {
    TempDir folder;
    const int directory = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const double seconds = secondsOf([&] {
        for (std::size_t i = 0; i < contents.size(); ++i) {
            const std::string name = numbered("%06d", static_cast<int>(i));
            const std::string& content = contents[i];
            const int file = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (file < 0 || ::write(file, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
                fail("the plain loop cannot write");
            ::close(file);
            if ((i + 1) % storeBatch == 0 || i + 1 == contents.size())
                ::syncfs(directory);
        }
    });
    ::close(directory);
    return seconds;
}

// Whether a commit on this PostgreSQL server reaches its disk before it is acknowledged: a server
// started for tests runs without, which makes its ingest figure an upper bound.
std::string postgresDurability(const std::string& url) {
    PGconn* conn = PQconnectdb(url.c_str());
    std::string settings;
    for (const char* name : {"fsync", "synchronous_commit"}) {
        PGresult* result = PQexec(conn, ("SHOW " + std::string(name)).c_str());
        const std::string value = PQresultStatus(result) == PGRES_TUPLES_OK ? PQgetvalue(result, 0, 0) : "unknown";
        PQclear(result);
        settings += (settings.empty() ? "" : ", ") + std::string(name) + " " + value;
    }
    PQfinish(conn);
    const bool durable = settings.starts_with("fsync on,") && !settings.ends_with("synchronous_commit off");
    return (durable ? "durable (" : "NOT durable (") + settings + " on this database server)";
}

struct Ingested {
    double seconds = 0;
    double manifestSeconds = 0;
};

Ingested serverIngest(Backend backend, const std::vector<std::string>& puts, std::string& durability) {
    InProcessServer server(backend);
    const std::unique_ptr<Store> store = server.openStore();  // opened before the puts: its opening sweep locks
    durability = backend == Backend::embedded ? "durable" : postgresDurability(server.databaseUrl());
    Device device(server.wsUrl());
    device.greet(server.token(), "bench-device", "greeted.txt");
    std::vector<std::string> texts = puts;
    const auto target = static_cast<std::int64_t>(puts.size());

    Ingested result;
    const auto started = steady_clock::now();
    for (std::string& text : texts)
        device.send(std::move(text));
    for (;;) {
        auto last = store->lastSequence();
        if (!last)
            fail("cannot read the store: " + last.error().message());
        if (*last >= target)
            break;
        if (secondsSince(started) > 300)
            fail("the store holds " + std::to_string(*last) + " of " + std::to_string(target) + " files");
        std::this_thread::sleep_for(milliseconds(1));
    }
    result.seconds = secondsSince(started);

    // What the store holds is what the manifest lists.
    const auto asked = steady_clock::now();
    const std::string url = server.manifestUrl();
    auto response = await(httpGet(sharedWorkerPool().get_executor(), boost::urls::parse_uri(url).value(),
                                  {{"Authorization", "Bearer " + server.token()}}, {}, HttpLimits{}),
                          "the manifest");
    result.manifestSeconds = secondsSince(asked);
    if (!response || response->status != 200)
        fail("no manifest");
    auto manifest = ServerManifest::read(response->body);
    if (!manifest || manifest->size() != puts.size())
        fail("the manifest lists " + std::to_string(manifest ? manifest->size() : 0) + " files, not " +
             std::to_string(puts.size()));
    return result;
}

void ingestOn(Backend backend, int files, int runs, const std::string& fewer) {
    constexpr std::size_t fileSize = 4096;
    std::vector<std::string> contents, puts;
    for (int i = 0; i < files; ++i) {
        contents.push_back(randomBytes(fileSize, static_cast<std::uint64_t>(i)));
        puts.push_back(Messages::putText(numbered("ingest/%06d.bin", i), firstTime + i, Sha256::of(contents.back()),
                                         contents.back()));
    }
    std::vector<double> ours, plain, ratios, manifests;
    std::string durability;
    for (int run = 0; run <= runs; ++run) {
        const double baseline = plainWrites(contents);
        const Ingested ingested = serverIngest(backend, puts, durability);
        if (run == 0)
            continue;
        ours.push_back(ingested.seconds);
        plain.push_back(baseline);
        ratios.push_back(ingested.seconds / baseline);
        manifests.push_back(ingested.manifestSeconds);
    }
    constexpr double targetRate = 5000;
    const double rate = files / median(ours);
    std::printf(
        "ingest, %d puts of 4 KiB over one WebSocket, %s%s, %s: %.3f s, %.0f files/s (target at least %.0f: "
        "%.2fx it); plain loop writing the same files with one syncfs per %zu: %.3f s, %.0f files/s, the server "
        "takes %.2fx its time; the manifest then listed them in %.3f s (median of %d)\n",
        files, nameOf(backend), fewer.c_str(), durability.c_str(), median(ours), rate, targetRate, rate / targetRate,
        storeBatch, median(plain), files / median(plain), median(ratios), median(manifests), runs);
    std::fflush(stdout);
}

int ingest(int files, int runs, int postgresFiles) {
    QuietLog quiet;
    for (const Backend backend : backends()) {
        if (backend == Backend::embedded)
            ingestOn(backend, files, runs, "");
        else
            ingestOn(backend, postgresFiles, runs, fewerNote(files, postgresFiles));
    }
    return 0;
}

// --- fanout ---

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

asio::awaitable<Arrival> arrival(std::shared_ptr<WebSocketConnection> connection, std::shared_ptr<MessageSink> sink) {
    auto message = co_await connection->receive(std::move(sink));
    co_return Arrival{std::move(message), steady_clock::now()};
}

struct Forwarded {
    double whole = 0;     // the put sent until the last device has it whole
    double firstOut = 0;  // until the first byte reaches a device: the upload and its commit
};

// One file to put, framed as the engine frames it: its base64 in pieces, each a frame.
struct Upload {
    std::string path;
    std::string hash;
    std::shared_ptr<const std::string> bytes;
    std::string head;  // of the message, up to its data
    std::uint64_t size = 0;
};

Forwarded forwardTo(Backend backend, const Upload& upload, std::size_t receivers) {
    InProcessServer server(backend);
    Device sender(server.wsUrl());
    sender.greet(server.token(), "sender", "sender.txt");
    std::vector<std::unique_ptr<Device>> devices;
    for (std::size_t i = 0; i < receivers; ++i) {
        devices.push_back(std::make_unique<Device>(server.wsUrl()));
        devices.back()->greet(server.token(), "receiver-" + std::to_string(i),
                              "receiver-" + std::to_string(i) + ".txt");
    }
    std::vector<std::shared_ptr<CountingSink>> sinks;
    std::vector<std::future<Arrival>> arrivals;
    for (auto& device : devices) {
        sinks.push_back(std::make_shared<CountingSink>());
        arrivals.push_back(
            asio::co_spawn(sharedWorkerPool(), arrival(device->connection(), sinks.back()), asio::use_future));
    }
    const auto sent = steady_clock::now();
    sender.connection()->queueText(Messages::put(upload.path, firstTime, upload.hash, upload.bytes));
    Forwarded result;
    steady_clock::time_point last = sent, first = steady_clock::time_point::max();
    for (std::size_t i = 0; i < receivers; ++i) {
        if (arrivals[i].wait_for(minutes(5)) != std::future_status::ready)
            fail("a device never had the put whole");
        const Arrival got = arrivals[i].get();
        const CountingSink& sink = *sinks[i];
        if (!got.message || sink.count != upload.size || !sink.head.starts_with(upload.head) || sink.tail != "\"}")
            fail("a device got " + std::to_string(sink.count) + " bytes of a put of " + std::to_string(upload.size));
        last = std::max(last, got.at);
        first = std::min(first, sink.firstByte);
    }
    result.whole = duration<double>(last - sent).count();
    result.firstOut = duration<double>(first - sent).count();
    return result;
}

int fanout(int mib, int receivers, int runs) {
    QuietLog quiet;
    Upload upload;
    upload.path = "shared/big.bin";
    upload.bytes = std::make_shared<const std::string>(randomBytes(static_cast<std::size_t>(mib) << 20, 64));
    upload.hash = Sha256::of(*upload.bytes);
    const std::string empty = Messages::putText(upload.path, firstTime, upload.hash, "");
    upload.head = empty.substr(0, empty.size() - 2);
    upload.size = Messages::putSize(upload.path, firstTime, upload.hash, upload.bytes->size());
    for (const Backend backend : backends()) {
        std::vector<double> many, one, ratios, firstOut, firstOutOne;
        for (int run = 0; run <= runs; ++run) {
            const Forwarded single = forwardTo(backend, upload, 1);
            const Forwarded all = forwardTo(backend, upload, static_cast<std::size_t>(receivers));
            if (run == 0)
                continue;
            many.push_back(all.whole);
            one.push_back(single.whole);
            ratios.push_back(all.whole / single.whole);
            firstOut.push_back(all.firstOut);
            firstOutOne.push_back(single.firstOut);
        }
        std::printf(
            "fan-out, a %d MiB put to %d devices, %s: %.3f s until the last has it whole; to one device "
            "%.3f s; %.2fx it (target at most 2x); the upload and its commit, until the first byte went out: "
            "%.3f s (%.3f s with one device) (median of %d)\n",
            mib, receivers, nameOf(backend), median(many), median(one), median(ratios), median(firstOut),
            median(firstOutOne), runs);
        std::fflush(stdout);
    }
    return 0;
}

// --- cross-instance ---

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Puts of 4 KiB sent one at a time by a device of `from`, each timed from its sending until a
// device of `to` has it whole. `from` and `to` may be one server.
std::vector<double> deviceToDevice(const InProcessServer& from, const InProcessServer& to, int puts, int run) {
    Device sender(from.wsUrl());
    sender.greet(from.token(), "sender", "sender.txt");
    Device receiver(to.wsUrl());
    receiver.greet(to.token(), "receiver", "receiver.txt");
    // The sender is sent nothing for its own puts; whatever comes is read, so that nothing backs up.
    asio::co_spawn(sharedWorkerPool(), keepReading(sender.connection()), asio::detached);
    std::vector<double> latencies;
    for (int i = 0; i < puts; ++i) {
        const std::string path = numbered("latency/%05d.bin", i);
        const std::string content = randomBytes(4096, static_cast<std::uint64_t>(run) * 100'000 + i);
        std::string text = Messages::putText(path, firstTime + i, Sha256::of(content), content);
        const auto sent = steady_clock::now();
        sender.send(std::move(text));
        const boost::json::object message = receiver.receive("the put at the other device");
        const double seconds = secondsSince(sent);
        if (Messages::stringMember(message, "type") != "put" || Messages::stringMember(message, "path") != path)
            fail("the receiver expected the put of " + path + ", got " +
                 boost::json::serialize(message).substr(0, 200));
        latencies.push_back(seconds);
    }
    return latencies;
}

struct Latencies {
    std::vector<double> all;
    void add(const std::vector<double>& more) { all.insert(all.end(), more.begin(), more.end()); }
    double medianMs() const { return median(all) * 1000; }
    double p95Ms() const { return percentile(all, 0.95) * 1000; }
};

int crossInstance(int puts, int runs) {
    QuietLog quiet;
    const std::vector<Backend> stores = backends();
    if (std::find(stores.begin(), stores.end(), Backend::postgres) == stores.end())
        return 0;  // the note said why
    Latencies across, onePostgres, embedded;
    for (int run = 0; run <= runs; ++run) {
        std::vector<double> acrossRun, onePostgresRun, embeddedRun;
        // Fresh servers each time: a device greeting a space that holds files is sent them all.
        {
            InProcessServer first(Backend::postgres);
            InProcessServer second(first, SameDatabase{});
            acrossRun = deviceToDevice(first, second, puts, run);
        }
        {
            InProcessServer server(Backend::postgres);
            onePostgresRun = deviceToDevice(server, server, puts, run);
        }
        {
            InProcessServer server(Backend::embedded);
            embeddedRun = deviceToDevice(server, server, puts, run);
        }
        if (run == 0)
            continue;  // warm-up
        across.add(acrossRun);
        onePostgres.add(onePostgresRun);
        embedded.add(embeddedRun);
    }
    constexpr double targetMs = 50;
    std::printf(
        "cross-instance, %d puts of 4 KiB one at a time from a device on instance A to a device on "
        "instance B over one PostgreSQL database: median %.1f ms, 95th percentile %.1f ms from the put sent "
        "until B's device has it (target median at most %.0f ms: %.2f of it); the same two devices on one "
        "instance over PostgreSQL: median %.1f ms, 95th percentile %.1f ms; floor, on one server over the "
        "embedded store: median %.1f ms, 95th percentile %.1f ms (%d runs of %d puts)\n",
        puts, across.medianMs(), across.p95Ms(), targetMs, across.medianMs() / targetMs, onePostgres.medianMs(),
        onePostgres.p95Ms(), embedded.medianMs(), embedded.p95Ms(), runs, puts);
    std::fflush(stdout);
    return 0;
}

// --- idle-memory ---

// A program started with its standard output or error (`captured`, 1 or 2) on a pipe.
struct Child {
    pid_t pid = -1;
    int output = -1;
};

Child start(const std::vector<std::string>& arguments, int captured) {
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

void stop(const Child& child) {
    ::kill(child.pid, SIGTERM);
    ::waitpid(child.pid, nullptr, 0);
}

long residentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    fail("no VmRSS for process " + std::to_string(pid));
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

// Connects `count` devices that greet with an empty folder and then only listen.
std::vector<std::unique_ptr<Device>> connectIdle(const std::string& url, const std::vector<std::string>& tokens,
                                                 std::size_t count, std::size_t first) {
    std::vector<std::unique_ptr<Device>> devices;
    for (std::size_t i = 0; i < count; ++i) {
        devices.push_back(std::make_unique<Device>(url));
        devices.back()->send(
            Messages::hello(tokens[(first + i) % tokens.size()], "idle-" + std::to_string(first + i), {}));
        asio::co_spawn(sharedWorkerPool(), keepReading(devices.back()->connection()), asio::detached);
    }
    return devices;
}

struct Growth {
    double perDeviceKib = 0;
    long beforeKib = 0;
};

// The server's resident memory per device: a few devices first, so that what the first
// connection brings (buffers, the allocator's arenas) is not counted, then `devices` more.
template <class WaitGreeted>
Growth growth(pid_t server, const std::string& url, const std::vector<std::string>& tokens, std::size_t devices,
              WaitGreeted waitGreeted) {
    constexpr std::size_t warmUp = 16;
    auto first = connectIdle(url, tokens, warmUp, 0);
    waitGreeted(warmUp);
    std::this_thread::sleep_for(milliseconds(500));
    const long before = residentKib(server);
    auto rest = connectIdle(url, tokens, devices, warmUp);
    waitGreeted(warmUp + devices);
    std::this_thread::sleep_for(seconds(1));
    const long after = residentKib(server);
    return {static_cast<double>(after - before) / static_cast<double>(devices), before};
}

// The floor: a Beast WebSocket server that accepts, reads each message into a buffer it then
// empties, and reports it on standard output; nothing else.
asio::awaitable<void> bareSession(tcp::socket socket) {
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    ws.set_option(websocket::stream_base::timeout{seconds(30), seconds(60), true});
    auto [accepted] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accepted)
        co_return;
    beast::flat_buffer buffer;
    for (;;) {
        auto [error, count] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return;
        buffer.consume(count);
        buffer.shrink_to_fit();
        testing::writeLine(1, "read");
    }
}

asio::awaitable<void> bareAccept(tcp::acceptor& acceptor) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return;
        asio::co_spawn(acceptor.get_executor(), bareSession(std::move(socket)), asio::detached);
    }
}

int bareServer() {
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    testing::writeLine(1, "port " + std::to_string(acceptor.local_endpoint().port()));
    asio::co_spawn(io, bareAccept(acceptor), asio::detached);
    io.run();
    return 0;
}

void raiseDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

int idleMemory(std::size_t devices) {
    // Children inherit the raised limit. Each device holds a descriptor here and one in the server.
    raiseDescriptorLimit();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < devices + 256) {
        devices = limit.rlim_cur > 512 ? limit.rlim_cur - 256 : 256;
        std::printf("(descriptor limit %lu: %zu devices)\n", static_cast<unsigned long>(limit.rlim_cur), devices);
    }
    TempDir folder;
    const std::string data = (folder / "data").string();
    // A space takes 64 connections at most, so the devices spread over spaces of 50.
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < (devices + 16 + 49) / 50; ++i) {
        Child command = start({ZARNITH_SERVER_PROGRAM, "token", "add", "device-" + std::to_string(i), "--space",
                               "space-" + std::to_string(i), "--data", data},
                              1);
        tokens.push_back(testing::readLine(command.output));
        ::waitpid(command.pid, nullptr, 0);
        ::close(command.output);
        if (tokens.back().size() != 64)
            fail("zarnith-server token add printed no token");
    }

    Child server = start({ZARNITH_SERVER_PROGRAM, "serve", "--data", data, "--listen", "127.0.0.1:0"}, 2);
    Growth ours;
    {
        LineCounter log(server.output, "reconciled ");
        const std::string serving = log.first("serving ");
        const auto at = serving.find("ws://127.0.0.1:");
        if (at == std::string::npos)
            fail("no address in: " + serving);
        const std::string url = "ws://127.0.0.1:" + std::to_string(std::stoi(serving.substr(at + 15))) + "/ws";
        ours = growth(server.pid, url, tokens, devices, [&](std::size_t count) { log.waitForCount(count); });
        stop(server);  // before the counter stops reading: its pipe ends with the server
    }
    ::close(server.output);

    Child bare = start({"/proc/self/exe", "bare-websocket-server"}, 1);
    Growth floor;
    {
        LineCounter reads(bare.output, "read");
        const std::string port = reads.first("port ").substr(5);
        floor = growth(bare.pid, "ws://127.0.0.1:" + port + "/ws", tokens, devices,
                       [&](std::size_t count) { reads.waitForCount(count); });
        stop(bare);
    }
    ::close(bare.output);
    constexpr double targetKib = 100;
    std::printf(
        "idle devices, %zu greeted with empty folders: %.1f KiB each in zarnith-server's resident memory "
        "(target at most %.0f KiB: %.2f of it; %ld KiB before them); a bare Beast WebSocket server holding "
        "the same connections with a read pending: %.1f KiB each, zarnith-server takes %.2fx it\n",
        devices, ours.perDeviceKib, targetKib, ours.perDeviceKib / targetKib, ours.beforeKib, floor.perDeviceKib,
        ours.perDeviceKib / floor.perDeviceKib);
    return 0;
}

// --- forwarding memory ---

long statusKib(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    fail(std::string("no ") + field + " for process " + std::to_string(pid));
}

// zarnith-server as a user runs it, over a store the bench lays out with one token: its memory is
// then the server's alone.
long forwardingPeakKib(Backend backend, const Upload& upload, std::size_t receivers) {
    TempDir folder;
    std::string url;
    std::vector<std::string> where;
    std::unique_ptr<Store> store;
    if (backend == Backend::embedded) {
        where = {"--data", (folder / "data").string()};
        auto opened = SqliteStore::open(folder / "data");
        if (!opened)
            fail("cannot open a store: " + opened.error().message());
        store = std::move(*opened);
    } else {
        url = testing::postgres::freshDatabase("bench");
        std::string detail;
        if (auto migrated = PostgresStore::migrate(url, detail); !migrated)
            fail("cannot lay out " + url + ": " + migrated.error().message() + " " + detail);
        auto opened = PostgresStore::open(url, detail);
        if (!opened)
            fail("cannot open " + url + ": " + opened.error().message() + " " + detail);
        store = std::move(*opened);
        where = {"--store", url};
    }
    const std::string token = Tokens::generate();
    if (const std::error_code error = store->addToken("bench", space, Tokens::digest(token)))
        fail("cannot add a token: " + error.message());
    store.reset();

    std::vector<std::string> arguments = {ZARNITH_SERVER_PROGRAM, "serve", "--listen", "127.0.0.1:0"};
    arguments.insert(arguments.end(), where.begin(), where.end());
    Child server = start(arguments, 2);
    long peakKib = 0;
    {
        LineCounter log(server.output, "reconciled ");
        const std::string serving = log.first("serving ");
        const auto at = serving.find("ws://127.0.0.1:");
        if (at == std::string::npos)
            fail("no address in: " + serving);
        const std::string wsUrl = "ws://127.0.0.1:" + std::to_string(std::stoi(serving.substr(at + 15))) + "/ws";
        {
            Device sender(wsUrl);
            sender.greet(token, "sender", "sender.txt");
            std::vector<std::unique_ptr<Device>> devices;
            for (std::size_t i = 0; i < receivers; ++i) {
                devices.push_back(std::make_unique<Device>(wsUrl));
                devices.back()->greet(token, "receiver-" + std::to_string(i), "receiver-" + std::to_string(i) + ".txt");
            }
            std::this_thread::sleep_for(milliseconds(500));
            // The peak from here on: writing 5 resets it to what the process holds now.
            std::ofstream("/proc/" + std::to_string(server.pid) + "/clear_refs") << "5";
            const long idleKib = statusKib(server.pid, "VmRSS");
            std::vector<std::shared_ptr<CountingSink>> sinks;
            std::vector<std::future<Arrival>> arrivals;
            for (auto& device : devices) {
                sinks.push_back(std::make_shared<CountingSink>());
                arrivals.push_back(
                    asio::co_spawn(sharedWorkerPool(), arrival(device->connection(), sinks.back()), asio::use_future));
            }
            sender.connection()->queueText(Messages::put(upload.path, firstTime, upload.hash, upload.bytes));
            for (std::size_t i = 0; i < receivers; ++i) {
                if (arrivals[i].wait_for(minutes(5)) != std::future_status::ready)
                    fail("a device never had the put whole");
                const Arrival got = arrivals[i].get();
                if (!got.message || sinks[i]->count != upload.size || sinks[i]->tail != "\"}")
                    fail("a device got " + std::to_string(sinks[i]->count) + " bytes of a put of " +
                         std::to_string(upload.size));
            }
            peakKib = statusKib(server.pid, "VmHWM") - idleKib;
        }
        stop(server);
    }
    ::close(server.output);
    if (backend == Backend::postgres) {
        PGconn* conn = PQconnectdb(testing::postgres::serverUrl().c_str());
        PQclear(PQexec(conn, ("DROP DATABASE IF EXISTS " + databaseOf(url) + " WITH (FORCE)").c_str()));
        PQfinish(conn);
    }
    return peakKib;
}

int forwardMemory(int mib, int receivers) {
    QuietLog quiet;
    Upload upload;
    upload.path = "shared/big.bin";
    // 192 MiB is the most one message carries, less the put's own members: the file is cut to fit.
    const std::uint64_t frame = Messages::putSize(upload.path, firstTime, std::string(64, '0'), 0);
    const std::uint64_t largest = (ServerLimits{}.maxMessage - frame) / 4 * 3;
    const std::size_t fileSize = std::min<std::size_t>(static_cast<std::size_t>(mib) << 20, largest);
    upload.bytes = std::make_shared<const std::string>(randomBytes(fileSize, 64));
    upload.hash = Sha256::of(*upload.bytes);
    upload.size = Messages::putSize(upload.path, firstTime, upload.hash, upload.bytes->size());
    for (const Backend backend : backends()) {
        const long peakKib = forwardingPeakKib(backend, upload, static_cast<std::size_t>(receivers));
        std::printf(
            "forwarding a %d MiB put (a file of %zu bytes) to %d devices, %s: zarnith-server's peak memory "
            "%.1f MiB above idle (target at most 64 MiB)\n",
            mib, fileSize, receivers, nameOf(backend), static_cast<double>(peakKib) / 1024.0);
        std::fflush(stdout);
    }
    return 0;
}

// --- in-process benchmarks of the rules ---

std::vector<Entry> spaceOf(int files) {
    std::vector<Entry> entries;
    for (int i = 0; i < files; ++i)
        entries.push_back({.kind = Entry::Kind::file,
                           .path = treePath(i),
                           .timeNs = firstTime + i,
                           .hash = std::string(64, 'a'),
                           .size = 5,
                           .device = "seed",
                           .sequence = i + 1});
    return entries;
}

void reconcileInStep(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const std::vector<Entry> entries = spaceOf(files);
    Manifest manifest;
    for (const Entry& entry : entries)
        manifest.emplace(entry.path, entry.timeNs);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            Rules::reconcile(entries, manifest, [](const std::string&, std::int64_t) { return true; }));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * files);
}
BENCHMARK(reconcileInStep)->Arg(100'000)->Unit(benchmark::kMillisecond);

void readHello(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    Manifest manifest;
    for (int i = 0; i < files; ++i)
        manifest.emplace(treePath(i), firstTime + i);
    const std::string text = Messages::hello(std::string(64, 'a'), "bench", manifest);
    for (auto _ : state) {
        auto parsed = MessageReader::read(text);
        const boost::json::value* members = parsed->json.get_object().if_contains("manifest");
        benchmark::DoNotOptimize(DeviceRequests::readManifest(members));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(readHello)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A count from the command line, at least 1.
int argument(int argc, char** argv, int index, int fallback) {
    return std::max(1, argc > index ? std::stoi(argv[index]) : fallback);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "bare-websocket-server")
        return bareServer();
    // Keeps the bench's own messages when standard error is pointed elsewhere.
    if (FILE* saved = ::fdopen(::dup(2), "w"))
        report = saved;
    std::signal(SIGPIPE, SIG_IGN);
    if (mode == "hello")
        return hello(argument(argc, argv, 2, 100'000), argument(argc, argv, 3, 5),
                     argument(argc, argv, 4, argument(argc, argv, 2, 100'000)));
    if (mode == "ingest")
        return ingest(argument(argc, argv, 2, 10'000), argument(argc, argv, 3, 5),
                      argument(argc, argv, 4, argument(argc, argv, 2, 10'000)));
    if (mode == "fanout")
        return fanout(argument(argc, argv, 2, 64), argument(argc, argv, 3, 10), argument(argc, argv, 4, 5));
    if (mode == "forward-memory")
        return forwardMemory(argument(argc, argv, 2, 192), argument(argc, argv, 3, 10));
    if (mode == "cross-instance")
        return crossInstance(argument(argc, argv, 2, 200), argument(argc, argv, 3, 3));
    if (mode == "idle-memory")
        return idleMemory(static_cast<std::size_t>(argument(argc, argv, 2, 1000)));
    if (!mode.empty() && !mode.starts_with("--")) {
        std::fprintf(
            stderr,
            "usage: server_bench hello [FILES] [RUNS] [PGFILES] | ingest [FILES] [RUNS] [PGFILES] | "
            "fanout [MIB] [DEVICES] [RUNS] | forward-memory [MIB] [DEVICES] | cross-instance [PUTS] [RUNS] | idle-memory [DEVICES] | "
            "[--benchmark_...]\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
