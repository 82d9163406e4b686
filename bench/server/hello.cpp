// SPDX-License-Identifier: Apache-2.0
#include "bench/server/ServerBench.h"

namespace zarnith::server::bench {
namespace {

// The space's paths and times, read with one query straight from the server's database.
std::unordered_map<std::string, std::int64_t> sqliteTimes(const std::filesystem::path& database) {
    // A separate read-only connection is used, so the server's own handle is left alone.
    // `SQLITE_STATIC` relies on `space` outliving the statement.
    sqlite3* db = nullptr;
    sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db, "SELECT path, time FROM entries WHERE space = ?1", -1, &query, nullptr);
    sqlite3_bind_text(query, 1, space.c_str(), -1, SQLITE_STATIC);
    std::unordered_map<std::string, std::int64_t> held;
    // Each row maps a path to its time. If a path repeats, `emplace` keeps the first time seen.
    while (sqlite3_step(query) == SQLITE_ROW)
        held.emplace(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)), sqlite3_column_int64(query, 1));
    sqlite3_finalize(query);
    sqlite3_close(db);
    return held;
}

// Runs the same query through libpq with `space` as a parameter. Results come back as text, so the
// time is parsed and the path is built with its reported length.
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
        // If parsing fails, `from_chars` leaves `value` unchanged, so that time counts as 0.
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
    // The connection is made outside the timed part, since a running server already holds one.
    PGconn* conn = nullptr;
    if (server.backend() == Backend::postgres) {
        conn = PQconnectdb(server.databaseUrl().c_str());
        if (PQstatus(conn) != CONNECTION_OK)
            fail(std::string("the floor cannot connect: ") + PQerrorMessage(conn));
    }
    // The timed part covers parsing the hello, one query for all paths and times, and the
    // comparison.
    const double seconds = secondsOf([&] {
        const boost::json::value hello = boost::json::parse(helloText);
        const auto held = conn ? postgresTimes(conn) : sqliteTimes(server.data() / "store.db");
        std::size_t differ = 0;
        for (const auto& member : hello.at("manifest").get_object()) {
            const auto found = held.find(std::string(member.key()));
            // The comparison adds 1 for each manifest path that is either missing from the store
            // or held at a different time.
            differ += found == held.end() || found->second != member.value().to_number<std::int64_t>();
        }
        // Only the last file is held newer by the device, so exactly one difference is expected.
        if (differ != 1)
            fail("the floor found " + std::to_string(differ) + " files to reconcile, not 1");
    });
    PQfinish(conn);
    return seconds;
}

// Fills the server's space with `files` entries, builds a manifest that differs only in its last
// time, and then times each stage separately on a second store handle. It also times the floor and
// the full round trip over a WebSocket.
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
            // Entries are applied in batches of at most 4096. With 10000 files that gives 4096,
            // 4096 and then 1808 at the last file.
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
    // Round 0 is measured but dropped as a warm-up.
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
            // The callback asks the store whether it holds `key` at `time`. A failed lookup also
            // returns true.
            plan = Rules::reconcile(*entries, read, [&](const std::string& key, std::int64_t time) {
                auto held = store->heldTime(space, key, time);
                return !held || *held;
            });
        });
        // The plan must ask for the one newer file and send nothing back or delete anything, or
        // the timings would measure a different workload.
        if (plan.requests.size() != 1 || !plan.puts.empty() || !plan.deletes.empty())
            fail("the space and the manifest do not differ by one file");
        const double floor = helloFloor(helloText, server);

        // A new device connects each round and sends the same hello.
        BenchDevice device(server.wsUrl());
        std::string text = helloText;
        const auto sent = steady_clock::now();
        device.send(std::move(text));
        // The server's request for the marker path ends the timed wall clock.
        device.expectRequest(marker, "the reconciliation");
        const double wall = secondsSince(sent);
        if (run == 0)
            continue;  // warm-up
        walls.push_back(wall);
        reads.push_back(readSeconds);
        listings.push_back(listSeconds);
        reconciles.push_back(reconcileSeconds);
        floors.push_back(floor);
        // Each wall time is divided by the floor of the same round.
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

}  // namespace

// The embedded store runs `files` files and PostgreSQL runs `postgresFiles`. The PostgreSQL label
// carries `fewerNote`'s text.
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

}  // namespace zarnith::server::bench
