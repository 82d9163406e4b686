// SPDX-License-Identifier: Apache-2.0
// The engine's file layer, timed two ways.
//   files_bench manifest DIR        lists DIR as the engine does at every scan; prints the count
//   files_bench hashes DIR          lists DIR and hashes every file, as the engine does at start
//   files_bench base64-encode FILE  encodes FILE as an upload does; prints the text's length
//   files_bench base64-decode FILE  decodes the base64 text in FILE as a server put does
// Each runs once, so that the whole process can be timed beside a command-line baseline.
// With no command (or with --benchmark_* options) it runs the in-process throughput benchmarks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <unistd.h>

#include <filesystem>

#include "protocol/Base64.h"
#include "protocol/FileTime.h"
#include "protocol/Messages.h"
#include "protocol/Sha256.h"
#include "sync/FilePutSource.h"
#include "sync/SafeFs.h"
#include "sync/SyncClient.h"
#include "tests/support/SyncClientProbe.h"

using namespace zarnith;

namespace {

std::shared_ptr<SyncClient> engineFor(const std::string& folder) {
    return SyncClient::create(
        SyncConfig{folder, "ws://127.0.0.1:1/", "bench", ""}, [](const std::string&) {}, [](bool) {}, [] {});
}

std::string readAll(const char* file) {
    std::string bytes;
    if (FILE* in = std::fopen(file, "rb")) {
        std::fseek(in, 0, SEEK_END);
        bytes.resize(static_cast<std::size_t>(std::ftell(in)));
        std::rewind(in);
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
        std::fclose(in);
    }
    return bytes;
}

std::string randomBytes(std::size_t size) {
    std::mt19937_64 generator(42);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = generator();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

void sha256(benchmark::State& state) {
    const std::string bytes = randomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(SyncClient::sha256Hex(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(sha256)->Arg(4096)->Arg(16 << 20);

void base64Encode(benchmark::State& state) {
    const std::string bytes = randomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Base64::encode(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(base64Encode)->Arg(16 << 20);

void base64Decode(benchmark::State& state) {
    const std::string text = Base64::encode(randomBytes(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(Base64::decode(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(base64Decode)->Arg(16 << 20);

void fileTime(benchmark::State& state) {
    struct timespec time {
        1700000000, 123456789
    };
    for (auto _ : state) {
        benchmark::DoNotOptimize(FileTime::nanoseconds(time));
        time.tv_nsec = (time.tv_nsec + 7919) % 1'000'000'000;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(fileTime);

// A file of `size` bytes in the temporary folder, in the page cache, for the two ways a put is made.
struct PutFile {
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("files_bench_put." + std::to_string(::getpid()));
    explicit PutFile(std::size_t size) {
        std::filesystem::create_directories(folder);
        const std::string bytes = randomBytes(size);
        FILE* out = std::fopen((folder / "f.bin").c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }
    ~PutFile() { std::filesystem::remove_all(folder); }
};

std::size_t drain(MessageSource& source) {
    std::string piece;
    std::size_t total = 0;
    for (bool more = true; more;) {
        const Result<bool> next = source.next(piece);
        more = next && *next;
        total += piece.size();
    }
    return total;
}

// What an upload of a small file does between its settle pause and the socket: the file read whole
// and hashed, then its put encoded piece by piece.
void putHeldInMemory(benchmark::State& state) {
    const PutFile file(static_cast<std::size_t>(state.range(0)));
    const FileSystem& files = platformFileSystem();
    for (auto _ : state) {
        const Result<Fd> root = SafeFs::openRoot(files, file.folder);
        const Result<Fd> opened = openBeneath(files, root->get(), "f.bin");
        std::string bytes(static_cast<std::size_t>(state.range(0)) + 1, '\0');
        Sha256 digest;
        std::size_t filled = 0;
        for (Result<std::size_t> count = std::size_t{1}; count && *count > 0; filled += *count) {
            count = files.read(opened->get(),
                               std::span(bytes.data() + filled, std::min<std::size_t>(bytes.size() - filled, 1 << 20)));
            if (count)
                digest.update(std::string_view(bytes.data() + filled, *count));
        }
        bytes.resize(filled);
        const std::string hash = digest.finish();
        auto source = Messages::put("f.bin", 1, hash, std::make_shared<const std::string>(std::move(bytes)));
        benchmark::DoNotOptimize(drain(*source));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(putHeldInMemory)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

// The same put read from the file as it goes out.
void putFromFile(benchmark::State& state) {
    const PutFile file(static_cast<std::size_t>(state.range(0)));
    const auto files = std::shared_ptr<const FileSystem>(std::shared_ptr<void>(), &platformFileSystem());
    for (auto _ : state) {
        Result<Fd> root = SafeFs::openRoot(*files, file.folder);
        Result<Fd> opened = openBeneath(*files, root->get(), "f.bin");
        const Result<FileStamp> stamp = stampOf(*files, opened->get());
        FilePutSource source(files, std::move(root.value()), std::move(opened.value()), "f.bin", 1, *stamp);
        benchmark::DoNotOptimize(drain(source));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(putFromFile)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

int runOnce(const std::string& command, const char* argument) {
    if (command == "manifest") {
        std::printf("%zu\n", SyncClientProbe(*engineFor(argument)).buildManifest().size());
    } else if (command == "hashes") {
        auto engine = engineFor(argument);
        SyncClientProbe probe(*engine);
        std::printf("%zu\n", probe.buildContentHashCache(probe.buildManifest()).size());
    } else if (command == "base64-encode") {
        std::printf("%zu\n", Base64::encode(readAll(argument)).size());
    } else if (command == "base64-decode") {
        const auto bytes = Base64::decode(readAll(argument));
        if (!bytes) {
            std::fprintf(stderr, "not base64: %s\n", argument);
            return 1;
        }
        std::printf("%zu\n", bytes->size());
    } else {
        std::fprintf(stderr, "unknown command %s\n", command.c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strncmp(argv[1], "--", 2) != 0)
        return runOnce(argv[1], argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
