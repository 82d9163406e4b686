// SPDX-License-Identifier: Apache-2.0
// Uploads read from the file as they go out, and files too large for any peer to take.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "protocol/Base64.h"
#include "protocol/Messages.h"
#include "sync/FilePutSource.h"
#include "sync/ReadError.h"
#include "tests/support/FaultScenario.h"

namespace zarnith {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FaultScenario;
using testing::faultTimeout;
using testing::isPutOf;

// Bytes in 0..250 that depend on position and seed, so two contents of one size differ: byte 0 is
// 104729 % 251 = 62 for seed 1 and 209458 % 251 = 124 for seed 2.
std::string contentOf(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7919 + seed * 104729) % 251);
    return bytes;
}

// Keeps the messages that are puts of `path`, in the order the server lists them.
std::vector<testing::ReceivedMessage> putsOf(const testing::LoopbackServer& server, std::string_view path) {
    std::vector<testing::ReceivedMessage> puts;
    for (auto& message : server.messages())
        if (isPutOf(message, path))
            puts.push_back(std::move(message));
    return puts;
}

// Waits until the server has taken `count` puts of `path`: a send completes when the message has
// been handed over, before the server has read all of it.
std::vector<testing::ReceivedMessage> waitForPuts(const testing::LoopbackServer& server, std::string_view path,
                                                  std::size_t count) {
    // The result of the wait is ignored: after a timeout the puts found so far are returned, and
    // the caller's size check reports the shortfall.
    eventually([&] { return putsOf(server, path).size() >= count; }, faultTimeout);
    return putsOf(server, path);
}

// The put the engine holds whole in memory, for the file as it stands.
boost::json::value putHeldWhole(const std::filesystem::path& file, const std::string& rel) {
    // Reads the file as it stands at the call, so the comparison must come after the file has
    // reached its final content and time.
    const std::string content = testing::readFile(file);
    return boost::json::parse(
        Messages::putText(rel, SyncClient::mtimeNs(file), SyncClient::sha256Hex(content), content));
}

TEST(StreamedUploadTest, PutReadFromTheFileIsThePutHeldInMemory) {
    constexpr std::size_t piece = FilePutSource::bytesPerPiece;
    // Sizes around the piece boundary: empty, one and two bytes, one short of a piece, exactly
    // one, one over, and two pieces plus two, so the last piece ends in every way.
    const std::vector<std::size_t> sizes = {0, 1, 2, piece - 1, piece, piece + 1, 2 * piece + 2};
    for (const bool streamed : {true, false}) {
        SCOPED_TRACE(streamed ? "streamed" : "held in memory");
        SyncRuntime runtime = testing::unwatchedRuntime();
        // 0 streams every file; 1 GiB is above all these sizes, so every put is built whole in
        // memory.
        runtime.timing.streamedPutFrom = streamed ? 0 : 1u << 30;
        FaultScenario scenario(runtime);
        scenario.server.serveOwnManifest(true);  // no resends
        scenario.connect();
        for (std::size_t i = 0; i < sizes.size(); ++i)
            testing::writeFile(scenario.engine / ("sync/f" + std::to_string(i)), contentOf(sizes[i], i));
        scenario.engine.client().requestLocalScan("test");
        // The summary line counts every file, so once it appears each one has been handed to the
        // connection.
        ASSERT_TRUE(scenario.engine.waitForLine(
            "Local scan (test): " + std::to_string(sizes.size()) + " sent, 0 deleted.", faultTimeout))
            << ::testing::PrintToString(scenario.engine.logLines());
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string rel = "f" + std::to_string(i);
            SCOPED_TRACE(sizes[i]);
            const auto puts = waitForPuts(scenario.server, rel, 1);
            ASSERT_EQ(puts.size(), 1u);
            // JSON values compare by member, not by text, so the streamed put only has to carry
            // the same members and values as the one held whole.
            EXPECT_EQ(puts[0].json, putHeldWhole(scenario.engine / ("sync/" + rel), rel));
        }
        scenario.expectGoodPutLands();
    }
}

TEST(StreamedUploadTest, LargeFileWithKnownContentIsComparedBeforeAnythingIsSent) {
    SyncRuntime runtime = testing::unwatchedRuntime();
    runtime.timing.streamedPutFrom = 0;
    FaultScenario scenario(runtime);
    scenario.server.serveOwnManifest(true);
    scenario.connect();
    const auto file = scenario.engine / "sync/movie.bin";
    // Ten bytes over one piece, so the file is read in more than one piece.
    testing::writeFile(file, contentOf(FilePutSource::bytesPerPiece + 10, 1));
    scenario.engine.client().requestLocalScan("test");
    ASSERT_TRUE(scenario.engine.waitForLine("Sent movie.bin", faultTimeout));
    ASSERT_EQ(waitForPuts(scenario.server, "movie.bin", 1).size(), 1u);
    // Confirmed first: a verification still pending would resend the touched file, rightly.
    ASSERT_TRUE(scenario.engine.waitForLine("Server verification OK: 1 file(s).", faultTimeout));

    // Touched: the same content at a new time is not sent again, only known at that time.
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + 5s);
    // Read after the time is moved: this is the time the bookkeeping must reach without a second
    // put.
    const std::int64_t touched = SyncClient::mtimeNs(file);
    scenario.engine.client().requestLocalScan("test");
    ASSERT_TRUE(eventually(
        [&] { return scenario.engine.client().bookkeeping().knownManifest.at("movie.bin") == touched; }, faultTimeout));
    EXPECT_EQ(putsOf(scenario.server, "movie.bin").size(), 1u);

    // New content of the same size is.
    testing::writeFile(file, contentOf(FilePutSource::bytesPerPiece + 10, 2));
    // The rewrite keeps the size, so size cannot reveal the change; the time is moved 10 s on so
    // the scan looks at the file again, and the new content must be found by reading it.
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + 10s);
    scenario.engine.client().requestLocalScan("test");
    ASSERT_EQ(waitForPuts(scenario.server, "movie.bin", 2).size(), 2u);
    // The second put must match the new content.
    EXPECT_EQ(putsOf(scenario.server, "movie.bin")[1].json, putHeldWhole(file, "movie.bin"));
}

TEST(StreamedUploadTest, FileChangedWhileItGoesOutNeverArrivesWholeAndArrivesRightAfterTheReconnect) {
    SyncRuntime runtime = testing::unwatchedRuntime();
    runtime.timing.streamedPutFrom = 0;
    FaultScenario scenario(runtime);
    scenario.server.serveOwnManifest(true);
    scenario.connect();
    const auto file = scenario.engine / "sync/video.bin";
    // Three pieces and a bit, so there are reads left after the first piece when the file grows.
    const std::string first = contentOf(3 * FilePutSource::bytesPerPiece + 100, 3);
    testing::writeFile(file, first);
    // The inode taken here lets the hook tell reads of this file from reads of any other file.
    struct stat written {};
    ASSERT_EQ(::stat(file.c_str(), &written), 0);

    // Once its first piece has been read, the file grows.
    std::atomic<bool> changed{false};
    // `changed` makes the append happen once. An fstat that fails or shows another inode leaves
    // the hook doing nothing.
    scenario.files->afterRead([&](int fd, std::size_t) {
        struct stat read {};
        if (changed || ::fstat(fd, &read) != 0 || read.st_ino != written.st_ino)
            return;
        changed = true;
        std::ofstream(file, std::ios::binary | std::ios::app) << "appended while it went out";
    });
    scenario.engine.client().requestLocalScan("test");
    ASSERT_TRUE(
        scenario.engine.waitForLine("Send failed for video.bin: " + describe(ReadError::keptChanging), faultTimeout))
        << ::testing::PrintToString(scenario.engine.logLines());
    // The failed send drops the connection, and the engine connects again.
    ASSERT_TRUE(scenario.waitForConnections(2));
    EXPECT_TRUE(changed);
    // Nothing of the cut-off put may reach the server as a message.
    EXPECT_TRUE(putsOf(scenario.server, "video.bin").empty()) << "a message that is not whole was taken";
    EXPECT_FALSE(scenario.engine.hasLine("Sent video.bin"));

    // A new scan sends the grown file whole, on the second connection.
    scenario.engine.client().requestLocalScan("test");
    ASSERT_TRUE(scenario.engine.waitForLine("Sent video.bin", faultTimeout));
    const auto puts = waitForPuts(scenario.server, "video.bin", 1);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].connection, 2u);
    // The data is the first content with the appended text at its end.
    EXPECT_EQ(Base64::decode(puts[0].json.at("data").as_string()), first + "appended while it went out");
    EXPECT_EQ(puts[0].json, putHeldWhole(file, "video.bin"));
    scenario.expectGoodPutLands();
    // Only video.bin may differ from what the scenario expects.
    EXPECT_EQ(scenario.unexpectedChanges(testing::within({"sync/video.bin"})), std::vector<std::string>{});
}

// What the engine reported of files too large, in order.
struct TooLargeReports {
    // The callback runs on the engine's side, so the mutex guards `reports` against the test's
    // reads.
    std::mutex mutex;
    std::vector<FilesTooLarge> reports;

    ActivityCallback callback() {
        return [this](const SyncActivity& activity) {
            if (const auto* tooLarge = std::get_if<FilesTooLarge>(&activity)) {
                std::lock_guard lock(mutex);
                reports.push_back(*tooLarge);
            }
        };
    }
    // Returns a copy taken under the lock, so the caller never reads `reports` while the engine
    // adds to it.
    std::optional<FilesTooLarge> last() {
        std::lock_guard lock(mutex);
        if (reports.empty())
            return std::nullopt;
        return reports.back();
    }
};

// Used as maxIncomingMessage: a 5000-byte file is over it before Base64 even grows it.
constexpr std::size_t smallLimit = 4096;

// The limit in the line depends on path and time, as both take room in the message. Call it again
// after each rewrite: the size and time are read at the call.
std::string tooLargeLine(const std::filesystem::path& file, const std::string& rel) {
    return "Too large to sync: " + rel + " (" + std::to_string(std::filesystem::file_size(file)) +
           " bytes; the largest file that fits at this path is " +
           std::to_string(Messages::largestPutContent(rel, SyncClient::mtimeNs(file), smallLimit)) + " bytes).";
}

TEST(StreamedUploadTest, FileTooLargeForOneMessageIsNeverSentAndSaidOncePerState) {
    // Both the streamed and the in-memory paths must refuse the file.
    for (const std::uint64_t streamedFrom : {std::uint64_t{0}, std::uint64_t{1} << 30}) {
        SCOPED_TRACE(streamedFrom);
        TooLargeReports reports;
        SyncRuntime runtime = testing::unwatchedRuntime();
        runtime.timing.maxIncomingMessage = smallLimit;
        runtime.timing.streamedPutFrom = streamedFrom;
        runtime.activity = reports.callback();
        FaultScenario scenario(runtime);
        scenario.connect();
        const auto file = scenario.engine / "sync/disk.img";
        testing::writeFile(file, contentOf(5000, 4));
        const std::string said = tooLargeLine(file, "disk.img");

        // Neither scans nor the server's request send it, and it is said once.
        scenario.engine.client().requestLocalScan("test");
        ASSERT_TRUE(scenario.engine.waitForLine(said, faultTimeout))
            << ::testing::PrintToString(scenario.engine.logLines());
        // A second scan, a server request for the file and a third scan must all pass it by
        // without saying it again.
        scenario.engine.client().requestLocalScan("test");
        scenario.server.sendText(R"({"type":"request","paths":["disk.img"]})");
        scenario.expectGoodPutLands();  // after the request in the same queue
        scenario.engine.client().requestLocalScan("test");
        scenario.expectGoodPutLands();
        EXPECT_EQ(scenario.engine.countLines(said), 1u);
        EXPECT_TRUE(putsOf(scenario.server, "disk.img").empty());
        // Refusing the file never drops the connection.
        EXPECT_EQ(scenario.server.connectionCount(), 1u);
        ASSERT_TRUE(reports.last());
        // One file is too large, and it is this one.
        EXPECT_EQ(reports.last()->count, 1u);
        EXPECT_EQ(reports.last()->path, "disk.img");

        // Another state of it is said again.
        testing::writeFile(file, contentOf(6000, 5));
        // New size and time make a new state, which is said once more.
        std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + 5s);
        scenario.engine.client().requestLocalScan("test");
        ASSERT_TRUE(scenario.engine.waitForLine(tooLargeLine(file, "disk.img"), faultTimeout));

        // Once it fits, it goes, and nothing is too large any more.
        testing::writeFile(file, contentOf(100, 6));
        // 100 bytes fits, so the file is sent and the count of files too large returns to 0.
        std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + 10s);
        scenario.engine.client().requestLocalScan("test");
        ASSERT_TRUE(scenario.engine.waitForLine("Sent disk.img", faultTimeout));
        ASSERT_TRUE(eventually([&] { return reports.last() && reports.last()->count == 0; }, faultTimeout));
    }
}

TEST(StreamedUploadTest, UploadThatGrewTooLargeIsNotResentByVerification) {
    TooLargeReports reports;
    SyncRuntime runtime = testing::unwatchedRuntime();
    runtime.timing.maxIncomingMessage = smallLimit;
    runtime.activity = reports.callback();
    FaultScenario scenario(runtime);
    const auto file = scenario.engine / "sync/log.txt";
    // The server's manifest never lists it, so verification wants it again; by then it has grown.
    // The hook runs after the line is recorded: the line it expects is read once it is done.
    std::atomic<bool> hasGrown{false};
    // Grows the file past the limit right after its first upload, before verification can ask for
    // it again.
    scenario.engine.onLine([&](const std::string& line) {
        if (line == "Sent log.txt") {
            testing::writeFile(file, contentOf(8000, 7));
            std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + 5s);
            hasGrown = true;
        }
    });
    scenario.connect();
    testing::writeFile(file, contentOf(100, 8));
    scenario.engine.client().requestLocalScan("test");
    ASSERT_TRUE(scenario.engine.waitForLine("Sent log.txt", faultTimeout));
    waitForPuts(scenario.server, "log.txt", 1);
    // The hook may still be running when the line is seen, so the scan below must wait until the
    // file has grown.
    ASSERT_TRUE(eventually([&] { return hasGrown.load(); }, faultTimeout));
    ASSERT_TRUE(scenario.engine.waitForLine(tooLargeLine(file, "log.txt"), faultTimeout))
        << ::testing::PrintToString(scenario.engine.logLines());
    // The pending verification is dropped, not left waiting for a confirmation that cannot come.
    ASSERT_TRUE(
        eventually([&] { return scenario.engine.client().bookkeeping().pendingServerVerify.empty(); }, faultTimeout))
        << "an upload that can never be confirmed stays pending";
    EXPECT_EQ(putsOf(scenario.server, "log.txt").size(), 1u);
    // Verification never resends it, and the too-large line appears once.
    EXPECT_EQ(scenario.countLinesStartingWith("Server verification resent"), 0u);
    EXPECT_EQ(scenario.engine.countLines(tooLargeLine(file, "log.txt")), 1u);
}

}  // namespace
}  // namespace zarnith
