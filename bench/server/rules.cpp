// SPDX-License-Identifier: Apache-2.0
#include "bench/server/ServerBench.h"

namespace zarnith::server::bench {
namespace {

// Builds a synthetic space. Entry i has time firstTime + i and sequence i + 1, and every file
// shares the same 64-character hash, size 5 and device "seed".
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
    // The entries and the manifest are built before the timed loop, so only reconcile is measured.
    const std::vector<Entry> entries = spaceOf(files);
    Manifest manifest;
    // The manifest holds every entry's path and time, so every file matches. The callback always
    // returns true.
    for (const Entry& entry : entries)
        manifest.emplace(entry.path, entry.timeNs);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            Rules::reconcile(entries, manifest, [](const std::string&, std::int64_t) { return true; }));
    // Items are iterations times files. For example, 3 iterations of 100,000 files count as
    // 300,000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * files);
}
BENCHMARK(reconcileInStep)->Arg(100'000)->Unit(benchmark::kMillisecond);

void readHello(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    Manifest manifest;
    for (int i = 0; i < files; ++i)
        manifest.emplace(treePath(i), firstTime + i);
    // The hello text is built once. Each iteration then parses it and reads its manifest member,
    // and the bytes processed are iterations times the text's size.
    const std::string text = Messages::hello(std::string(64, 'a'), "bench", manifest);
    for (auto _ : state) {
        auto parsed = MessageReader::read(text);
        const boost::json::value* members = parsed->json.get_object().if_contains("manifest");
        benchmark::DoNotOptimize(DeviceRequests::readManifest(members));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(readHello)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace zarnith::server::bench
