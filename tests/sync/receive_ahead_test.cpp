// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "protocol/Base64.h"
#include "sync/SyncClient.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/SocketEngine.h"
#include "tests/support/TempDir.h"

namespace zarnith {
namespace {

using testing::FileOp;
using testing::readFile;

// A fixed put time, read back from knownManifest to show that each put's time was recorded.
constexpr std::int64_t later = 4'000'000'000'000'000'000;

// A put message holds path, time and content as Base64, serialized as one JSON text.
std::string putOf(std::string_view path, std::string_view content, std::int64_t mtime = later) {
    return boost::json::serialize(
        boost::json::object{{"type", "put"}, {"path", path}, {"mtime_ns", mtime}, {"data", Base64::encode(content)}});
}

std::string deleteOf(std::string_view path) {
    return boost::json::serialize(boost::json::object{{"type", "delete"}, {"path", path}});
}

// files is declared before engine, so the lambda that builds the runtime reads a pointer already
// made; the constructor body starts the engine only once both members exist.
struct Receiver {
    Receiver() { EXPECT_TRUE(engine.start()); }

    std::shared_ptr<testing::FaultyFileSystem> files = std::make_shared<testing::FaultyFileSystem>();
    testing::SocketEngine engine{[this] {
        SyncRuntime runtime = testing::SocketEngine::quietRuntime();
        runtime.fileSystem = files;
        return runtime;
    }()};
};

// Files arriving together are flushed to disk together: the flush of one held back does not hold
// back the flushes of those after it. None takes its name before the one before it has.
TEST(ReceiveAheadTest, FlushesOfABurstOverlapAndFilesTakeTheirNamesInArrivalOrder) {
    Receiver receiver;
    // Flushes made before the burst are counted so the check below sees only the burst's own.
    const int flushesBefore = receiver.files->count(FileOp::flush);
    auto held = receiver.files->holdNth(FileOp::flush, 1);
    receiver.engine.socket().push({putOf("a.txt", "first"), putOf("b.txt", "second"), putOf("c.txt", "third")});

    ASSERT_TRUE(held->waitUntilArrived());
    // A count of 3 while one flush is still held shows the later flushes did not wait for it.
    EXPECT_TRUE(testing::eventually([&] { return receiver.files->count(FileOp::flush) - flushesBefore == 3; }))
        << "the later files were not flushed while the first one's flush was held";
    const std::filesystem::path folder = receiver.engine.syncFolder();
    // No file may have its final name yet, not even those whose flush already finished.
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        EXPECT_FALSE(std::filesystem::exists(folder / name)) << name << " took its name before a.txt";
    for (const std::string& line : receiver.engine.harness.logLines())
        EXPECT_FALSE(line.starts_with("Received ")) << line;

    held->release();
    // After release, files are named and logged strictly in arrival order.
    ASSERT_TRUE(receiver.engine.waitUntilIdle());
    std::vector<std::string> received;
    for (const std::string& line : receiver.engine.harness.logLines())
        if (line.starts_with("Received "))
            received.push_back(line);
    EXPECT_EQ(received, (std::vector<std::string>{"Received a.txt", "Received b.txt", "Received c.txt"}));
    EXPECT_EQ(readFile(folder / "a.txt"), "first");
    EXPECT_EQ(readFile(folder / "b.txt"), "second");
    EXPECT_EQ(readFile(folder / "c.txt"), "third");
    EXPECT_EQ(receiver.engine.client().bookkeeping().knownManifest.at("c.txt"), later);
}

// A message that is not a put waits for the puts before it, so a burst means what it would mean
// one message at a time.
TEST(ReceiveAheadTest, EveryMessageTakesEffectInArrivalOrder) {
    Receiver receiver;
    // A put, a delete of the same path, a second put of it with a later time, and an unrelated
    // put; applied out of order, a.txt could end deleted or holding "first".
    receiver.engine.socket().push(
        {putOf("a.txt", "first"), deleteOf("a.txt"), putOf("a.txt", "again", later + 1), putOf("b.txt", "b")});
    ASSERT_TRUE(receiver.engine.waitUntilIdle());

    std::vector<std::string> changes;
    for (const std::string& line : receiver.engine.harness.logLines())
        if (line.starts_with("Received ") || line.starts_with("Deleted remote "))
            changes.push_back(line);
    EXPECT_EQ(changes,
              (std::vector<std::string>{"Received a.txt", "Deleted remote a.txt", "Received a.txt", "Received b.txt"}));
    EXPECT_EQ(readFile(receiver.engine.syncFolder() / "a.txt"), "again");
    // The second put's time is the one recorded.
    EXPECT_EQ(receiver.engine.client().bookkeeping().knownManifest.at("a.txt"), later + 1);
}

}  // namespace
}  // namespace zarnith
