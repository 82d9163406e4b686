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

#include "protocol/Base64.h"
#include "protocol/FileTime.h"
#include "sync/SyncClient.h"

using namespace zarnith;

namespace {

std::shared_ptr<SyncClient> engineFor(const std::string& folder) {
    return SyncClient::create(SyncConfig{folder, "ws://127.0.0.1:1/", "bench", ""}, [](const std::string&) {},
                              [](bool) {}, [] {});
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
    struct timespec time {1700000000, 123456789};
    for (auto _ : state) {
        benchmark::DoNotOptimize(FileTime::nanoseconds(time));
        time.tv_nsec = (time.tv_nsec + 7919) % 1'000'000'000;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(fileTime);

int runOnce(const std::string& command, const char* argument) {
    if (command == "manifest") {
        std::printf("%zu\n", engineFor(argument)->buildManifest().size());
    } else if (command == "hashes") {
        auto engine = engineFor(argument);
        std::printf("%zu\n", engine->buildContentHashCache(engine->buildManifest()).size());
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
