// SPDX-License-Identifier: Apache-2.0
#include "bench/server/ServerBench.h"

namespace zarnith::server::bench {
namespace {

// The plain loop makes its files durable at the same interval as the server's default limits. For
// example, if batchChanges were 100, then 10,000 files would give 100 syncfs calls.
constexpr std::size_t storeBatch = ServerLimits{}.batchChanges;

// The least a durable ingest of these files costs: each content written as a file of its own and
// the files made durable once per batch of the server's size, as the store does, without the
// network, the messages or the database.
double plainWrites(const std::vector<std::string>& contents) {
    TempDir folder;
    // One directory descriptor serves two purposes: it is the base for each openat and the target
    // of syncfs. syncfs flushes the whole filesystem that holds the folder, not only these files.
    const int directory = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const double seconds = secondsOf([&] {
        for (std::size_t i = 0; i < contents.size(); ++i) {
            // Names are zero-padded to six digits, so file 42 is written as "000042".
            const std::string name = numbered("%06d", static_cast<int>(i));
            const std::string& content = contents[i];
            const int file = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (file < 0 || ::write(file, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
                fail("the plain loop cannot write");
            ::close(file);
            // Syncs after every storeBatch-th file and again after the last one, so a final
            // partial batch is made durable too. With 250 files and a batch of 100, the syncs come
            // after files 100, 200 and 250.
            if ((i + 1) % storeBatch == 0 || i + 1 == contents.size())
                ::syncfs(directory);
        }
    });
    ::close(directory);
    // The directory is opened and closed outside the timed lambda, so only the writes and syncs
    // are counted.
    return seconds;
}

// Whether a commit on this PostgreSQL server reaches its disk before it is acknowledged: a server
// started for tests runs without, which makes its ingest figure an upper bound.
std::string postgresDurability(const std::string& url) {
    PGconn* conn = PQconnectdb(url.c_str());
    std::string settings;
    for (const char* name : {"fsync", "synchronous_commit"}) {
        // Each setting is read with its own SHOW query. A query that does not return rows gives
        // "unknown" instead of a value.
        PGresult* result = PQexec(conn, ("SHOW " + std::string(name)).c_str());
        const std::string value = PQresultStatus(result) == PGRES_TUPLES_OK ? PQgetvalue(result, 0, 0) : "unknown";
        PQclear(result);
        settings += (settings.empty() ? "" : ", ") + std::string(name) + " " + value;
    }
    PQfinish(conn);
    // fsync is queried first, so the text must begin with "fsync on," for the server to count as
    // durable. An "unknown" fsync, or synchronous_commit off, makes the result NOT durable.
    const bool durable = settings.starts_with("fsync on,") && !settings.ends_with("synchronous_commit off");
    return (durable ? "durable (" : "NOT durable (") + settings + " on this database server)";
}

// seconds runs from the first send until the store's last sequence reaches the number of puts.
// manifestSeconds times the one manifest request that follows.
struct Ingested {
    double seconds = 0;
    double manifestSeconds = 0;
};

Ingested serverIngest(Backend backend, const std::vector<std::string>& puts, std::string& durability) {
    InProcessServer server(backend);
    const std::unique_ptr<Store> store = server.openStore();  // opened before the puts: its opening sweep locks
    // The embedded backend is reported durable without being asked. Only PostgreSQL has its
    // settings queried.
    durability = backend == Backend::embedded ? "durable" : postgresDurability(server.databaseUrl());
    BenchDevice device(server.wsUrl());
    // The greeting happens before the clock starts, so the connection and handshake are not part
    // of the figure.
    device.greet(server.token(), "bench-device", "greeted.txt");
    // puts is const and is reused on every run, while send takes each text by move. So a fresh
    // copy is consumed each time.
    std::vector<std::string> texts = puts;
    const auto target = static_cast<std::int64_t>(puts.size());

    Ingested result;
    const auto started = steady_clock::now();
    for (std::string& text : texts)
        device.send(std::move(text));
    // Polls the store every millisecond until its last sequence reaches the target. This can add
    // up to about a millisecond to the figure. After 300 s it fails and reports how far the store
    // got.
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
    // The manifest fetch is timed on its own, with the server's token sent as a bearer credential.
    const std::string url = server.manifestUrl();
    auto response = await(httpGet(sharedWorkerPool().get_executor(), boost::urls::parse_uri(url).value(),
                                  {{"Authorization", "Bearer " + server.token()}}, {}, HttpLimits{}),
                          "the manifest");
    result.manifestSeconds = secondsSince(asked);
    if (!response || response->status != 200)
        fail("no manifest");
    auto manifest = ServerManifest::read(response->body);
    // A manifest that cannot be read is reported as listing 0 files.
    if (!manifest || manifest->size() != puts.size())
        fail("the manifest lists " + std::to_string(manifest ? manifest->size() : 0) + " files, not " +
             std::to_string(puts.size()));
    return result;
}

// File contents are random bytes seeded by their index, so every run and both backends ingest the
// same data. Each put carries the path ingest/NNNNNN.bin, the time firstTime + i, the SHA-256 of
// the content and the content itself.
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
    // Runs runs + 1 times and discards run 0 as a warm-up. With runs = 5 there are six runs, and
    // the medians are taken over five.
    for (int run = 0; run <= runs; ++run) {
        // The baseline is measured right before each server run, so each ratio compares two
        // figures from the same moment.
        const double baseline = plainWrites(contents);
        const Ingested ingested = serverIngest(backend, puts, durability);
        if (run == 0)
            continue;
        ours.push_back(ingested.seconds);
        plain.push_back(baseline);
        // Ratios are kept per run, so the printed ratio is the median of the ratios, not the ratio
        // of the medians.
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
    // Flushes so the line appears at once even when stdout is a pipe or a file.
    std::fflush(stdout);
}

}  // namespace

// The embedded backend ingests files puts, and PostgreSQL ingests postgresFiles, with fewerNote
// marking the difference. QuietLog stays alive across both. Failures leave through fail, so the
// only return is 0.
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

}  // namespace zarnith::server::bench
