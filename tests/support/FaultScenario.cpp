// SPDX-License-Identifier: Apache-2.0
#include "tests/support/FaultScenario.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <gtest/gtest.h>

#include "protocol/Base64.h"

namespace zarnith::testing {
namespace {

// A fixed, whole-second time given to the seeded files.
constexpr std::int64_t seededSeconds = 1'600'000'000;

void writeOldFile(const std::filesystem::path& file, std::string_view content) {
    writeFile(file, content);
    // Sets both the access time and the modification time, on the link itself rather than its
    // target.
    const timespec times[2] = {{seededSeconds, 0}, {seededSeconds, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// With TLS, the engine trusts the loopback server's CA file. Every scenario's engine does its file
// work through `files`.
SyncRuntime withTheScenariosParts(SyncRuntime runtime, const LoopbackServer& server,
                                  const LoopbackServerOptions& options, std::shared_ptr<const FileSystem> files) {
    if (options.tls)
        runtime.extraCertificateAuthorityFile = server.caFile();
    runtime.fileSystem = std::move(files);
    return runtime;
}

// Null when the message is not a JSON object or has no such key.
const boost::json::value* member(const ReceivedMessage& message, std::string_view key) {
    const auto* object = message.json.if_object();
    return object ? object->if_contains(key) : nullptr;
}

}  // namespace

std::string putMessage(std::string_view path, std::string_view content, std::int64_t mtimeNs) {
    // The path goes through JSON serialisation, so quotes and backslashes in it are escaped. Hex
    // and Base64 text need no escaping.
    return R"({"type":"put","path":)" + boost::json::serialize(boost::json::string(path)) + R"(,"mtime_ns":)" +
           std::to_string(mtimeNs) + R"(,"hash":")" + SyncClient::sha256Hex(content) + R"(","data":")" +
           Base64::encode(content) + R"("})";
}

// Both members must be present and be strings; a non-string `path` never matches.
bool isPutOf(const ReceivedMessage& message, std::string_view path) {
    const auto* type = member(message, "type");
    const auto* named = member(message, "path");
    return type && type->is_string() && type->get_string() == "put" && named && named->is_string() &&
           named->get_string() == path;
}

bool isDeleteMessage(const ReceivedMessage& message) {
    const auto* type = member(message, "type");
    return type && type->is_string() && type->get_string() == "delete";
}

SyncRuntime unwatchedRuntime() {
    SyncRuntime runtime = EngineHarness::runtimeWith(fastTiming());
    runtime.watchFolder = false;
    return runtime;
}

// The members are built in declaration order: `files` and `server` exist before `engine` uses
// them. The seeded files are written before the engine starts.
FaultScenario::FaultScenario(SyncRuntime runtime, LoopbackServerOptions options)
    : server(options), engine(server.wsUrl(), withTheScenariosParts(std::move(runtime), server, options, files)) {
    writeOldFile(engine / keptFile, "kept content");
    writeOldFile(engine / nestedFile, "nested content");
    writeOldFile(engine / outsideFile, "outside the sync folder");
}

void FaultScenario::connect() {
    engine.client().start();
    // ASSERT_TRUE returns from connect() on failure, so no snapshot is taken then. The engine's
    // log is printed with the failure.
    ASSERT_TRUE(waitForConnections(1)) << ::testing::PrintToString(engine.logLines());
    takeSnapshot();
}

bool FaultScenario::waitForConnections(std::size_t count, std::chrono::milliseconds timeout) {
    // Counts every "Connected." line since the start, so after one reconnect the count is 2.
    return eventually([&] { return engine.countLines("Connected.") >= count; }, timeout);
}

std::size_t FaultScenario::countLinesStartingWith(std::string_view prefix) const {
    const auto lines = engine.logLines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

bool FaultScenario::waitForLineStartingWith(std::string_view prefix, std::chrono::milliseconds timeout) {
    return eventually([&] { return countLinesStartingWith(prefix) > 0; }, timeout);
}

// Each call uses a new file. The first writes "after-fault/1.txt" with mtime (1'650'000'000 + 1) *
// 1e9 = 1'650'000'001'000'000'000 ns.
void FaultScenario::expectGoodPutLands() {
    const std::string rel = "after-fault/" + std::to_string(++goodPuts_) + ".txt";
    // Whole seconds, so that the time survives its trip through a double exactly.
    const std::int64_t mtime = (1'650'000'000 + goodPuts_) * 1'000'000'000LL;
    server.sendText(putMessage(rel, "good " + rel, mtime));
    // The engine reports the path relative to its sync folder, while the harness reads it below
    // "sync/".
    ASSERT_TRUE(engine.waitForLine("Received " + rel, faultTimeout)) << ::testing::PrintToString(engine.logLines());
    EXPECT_EQ(readFile(engine / ("sync/" + rel)), "good " + rel);
    EXPECT_EQ(SyncClient::mtimeNs(engine / ("sync/" + rel)), mtime);
}

std::vector<std::string> FaultScenario::unexpectedChanges(const std::function<bool(std::string_view)>& expected) const {
    const auto intended = within({"sync/after-fault"});
    return before.differences(TreeSnapshot::take(engine.folder()), [&](std::string_view relative) {
        // `expected` may be empty and is only called when set.
        return intended(relative) || (expected && expected(relative));
    });
}

}  // namespace zarnith::testing
