// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "protocol/ServerManifest.h"
#include "protocol/ZarnithError.h"
#include "tests/support/EngineHarness.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RunTask.h"
#include "tests/support/SyncClientProbe.h"

namespace zarnith {
namespace {

using namespace std::chrono_literals;

// Checks how the client finds and reads the server's manifest and how verification after an upload
// behaves. ServerManifest::addressFor turns the sync WebSocket address into the manifest's HTTP
// address, and ServerManifest::read turns a JSON body into a Manifest of name-to-integer entries.
// ResendPauseTest runs verification passes by hand under a ManualClock to measure how often a file
// the server never lists is resent. The last test holds the verification's file open to slip an
// edit in between fetching the manifest and hashing the file.
TEST(ServerManifestAddressTest, DerivedFromTheSyncAddress) {
    // ws maps to http and wss to https, the last path segment becomes "files" with
    // "?format=manifest", any query is dropped, and user, port and fragment are kept, the fragment
    // after the new query.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"wss://example.com/ws", "https://example.com/files?format=manifest"},
        {"ws://127.0.0.1:8080/ws", "http://127.0.0.1:8080/files?format=manifest"},
        {"wss://example.com/sync/ws", "https://example.com/sync/files?format=manifest"},
        {"wss://example.com/", "https://example.com/files?format=manifest"},
        {"wss://example.com", "https://example.com/files?format=manifest"},
        {"wss://example.com/ws/", "https://example.com/ws/files?format=manifest"},
        {"wss://example.com/ws?x=1", "https://example.com/files?format=manifest"},
        {"wss://user:pw@example.com:9/ws#frag", "https://user:pw@example.com:9/files?format=manifest#frag"},
        {"WSS://example.com/ws", "WSS://example.com/files?format=manifest"},  // only lower-case schemes map
    };
    for (const auto& [sync, manifest] : cases) {
        SCOPED_TRACE(sync);
        const auto address = ServerManifest::addressFor(sync);
        ASSERT_TRUE(address.ok());
        EXPECT_EQ(*address, manifest);
    }
    // A space in the host is refused as badPath.
    EXPECT_EQ(ServerManifest::addressFor("ws://bad host/ws").error(), make_error_code(ZarnithError::badPath));
}

TEST(ServerManifestReadTest, MembersOfEveryType) {
    const auto manifest = ServerManifest::read(R"({
        "int": 1700000000000000000, "fraction": 12.9, "negative": -12.9, "true": true, "false": false,
        "digits": "42", "plus": "+7", "minus": "-7", "empty": "", "word": "abc", "spaced": " 1",
        "huge": "9223372036854775808", "hugeNumber": 9223372036854775808, "null": null, "list": [1], "object": {}
    })");
    ASSERT_TRUE(manifest.ok());
    // Numbers are truncated toward zero, booleans become 1 and 0, and digit strings with an
    // optional sign are parsed; empty or non-numeric strings, a leading space, values past the
    // int64 maximum of 9223372036854775807, null, arrays and objects are left out.
    const Manifest expected = {{"int", 1700000000000000000},
                               {"fraction", 12},
                               {"negative", -12},
                               {"true", 1},
                               {"false", 0},
                               {"digits", 42},
                               {"plus", 7},
                               {"minus", -7}};
    EXPECT_EQ(*manifest, expected);
}

TEST(ServerManifestReadTest, BodiesThatAreNoManifest) {
    // An array body is refused with the client's own badMessage code, while each body in the loop
    // fails with an error from another category that still carries a message.
    EXPECT_EQ(ServerManifest::read("[1,2]").error(), make_error_code(ZarnithError::badMessage));
    for (const char* body : {"", "garbage", "\"text\"", "12", "null", "{\"a\":"}) {
        SCOPED_TRACE(body);
        const auto manifest = ServerManifest::read(body);
        ASSERT_FALSE(manifest.ok());
        EXPECT_NE(manifest.error().category(), zarnithErrorCategory());
        EXPECT_FALSE(manifest.error().message().empty());
    }
}

// A server that never lists a file: each verification pass is run by hand under a clock moved by
// hand, and the resends are counted from the engine's "Sent" lines, which precede the pass's end.
class ResendPauseTest : public ::testing::Test {
protected:
    // No folder watching, and the safety rescan and delayed verification a day away, so only the
    // test's own calls send or verify; now reads the manual clock so pauses follow clock.advance.
    SyncRuntime runtimeOnTheClock() {
        SyncRuntime runtime = testing::EngineHarness::runtimeWith(testing::fastTiming());
        runtime.watchFolder = false;
        runtime.timing.safetyRescanInterval = 24h;
        runtime.timing.delayedVerification = 24h;  // the test runs every verification itself
        runtime.now = [this] { return clock.now(); };
        return runtime;
    }

    void SetUp() override {
        engine.client().start();
        ASSERT_TRUE(engine.waitForLine("Connected."));
        testing::writeFile(engine / "sync/lost.txt", "lost");
        // A fixed modification time, so the later edit can give the file a distinct one.
        setTime(1'700'000'000);
        server.sendText(R"({"type":"request","paths":["lost.txt"]})");
        ASSERT_TRUE(engine.waitForLine("Sent lost.txt"));
        // Past the verification gate, the first verify() may act on the upload at once.
        clock.advance(testing::fastTiming().verificationGate);
    }

    void setTime(std::int64_t seconds) {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (engine / "sync/lost.txt").c_str(), times, 0), 0);
    }

    // Runs one verification and tells how many times it sent the file. Run here, to its end: a
    // pass that rightly resends nothing says nothing that could be waited for.
    std::size_t verify() {
        const std::size_t before = engine.countLines("Sent lost.txt");
        TaskControl task(sharedWorkerPool().get_executor());
        // runTask drives the pass to its end on the shared worker pool before the lines are
        // counted again.
        testing::runTask(SyncClientProbe(engine.client()).maybeVerifyRecentUploads(task));
        return engine.countLines("Sent lost.txt") - before;
    }

    // Declared before engine so they are built first: engine's initializer calls server.wsUrl()
    // and runtimeOnTheClock, whose now reads clock.
    testing::ManualClock clock;
    testing::LoopbackServer server;
    testing::EngineHarness engine{server.wsUrl(), runtimeOnTheClock()};
};

const std::string stillLacks = "Server still lacks lost.txt after 5 resends; resending it less often.";

TEST_F(ResendPauseTest, WhatTheServerNeverListsIsResentAfterPausesThatDoubleUpToAnHour) {
    EXPECT_EQ(verify(), 1u) << "the first resend is at once";
    // Pauses double from 30 seconds up to 1920; the next, 3840, would pass an hour and is capped
    // at 3600.
    const std::vector<std::chrono::seconds> pauses = {30s, 60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s};
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        SCOPED_TRACE("pause " + std::to_string(i + 1));
        // One second short of the pause nothing is resent and the file stays pending; the last
        // second then brings the resend.
        clock.advance(pauses[i] - 1s);
        EXPECT_EQ(verify(), 0u) << "resent before its pause was over";
        EXPECT_TRUE(engine.client().bookkeeping().pendingServerVerify.contains("lost.txt")) << "forgotten";
        clock.advance(1s);
        EXPECT_EQ(verify(), 1u);
        // After pause i the file has been resent i + 2 times, counting the first resend, so the
        // line appears from i = 3 on and is never repeated.
        EXPECT_EQ(engine.countLines(stillLacks), i + 2 >= 5 ? 1u : 0u) << "one line, after the fifth resend";
    }
}

TEST_F(ResendPauseTest, NewContentOrTheServerListingTheFileEndsThePause) {
    ASSERT_EQ(verify(), 1u);
    clock.advance(5s);
    ASSERT_EQ(verify(), 0u);

    // Edited: a scan sends the new content, which the server lacking is no reason to wait for.
    testing::writeFile(engine / "sync/lost.txt", "edited");
    setTime(1'700'000'100);
    engine.client().requestLocalScan("test");
    ASSERT_TRUE(engine.waitForLine("Local scan (test): 1 sent, 0 deleted."));
    clock.advance(testing::fastTiming().verificationGate);
    EXPECT_EQ(verify(), 1u) << "new content is resent at once";
    clock.advance(5s);
    ASSERT_EQ(verify(), 0u) << "and then waits like any other";

    clock.advance(30s);
    // The value the client recorded for lost.txt's pending verification; the manifest is then made
    // to list one less, then exactly it.
    const auto sent = engine.client().bookkeeping().pendingServerVerify.at("lost.txt");
    // Listing one less counts as an older version on the server, resent at every pass with no
    // pause.
    server.setManifestResponse(200, R"({"lost.txt":)" + std::to_string(sent - 1) + "}");
    EXPECT_EQ(verify(), 1u);
    clock.advance(5s);
    EXPECT_EQ(verify(), 1u) << "an older version on the server is replaced at once, each time";

    server.setManifestResponse(200, R"({"lost.txt":)" + std::to_string(sent) + "}");
    clock.advance(5s);
    // Listing exactly the recorded value confirms the upload: nothing is sent and the pending
    // entry is removed.
    EXPECT_EQ(verify(), 0u);
    EXPECT_TRUE(engine.hasLine("Server verification OK: 1 file(s)."));
    EXPECT_TRUE(engine.client().bookkeeping().pendingServerVerify.empty());
}

// The server's manifest confirms an upload while the user saves a new version of the file: the
// confirmation must not take the new content for the one confirmed, or the next scan, finding that
// content known, never sends it.
TEST(VerificationTest, AnEditSavedWhileItsUploadIsConfirmedIsStillSent) {
    testing::LoopbackServer server;
    server.serveOwnManifest(true);
    SyncRuntime runtime = testing::EngineHarness::runtimeWith(testing::fastTiming());
    runtime.watchFolder = false;
    runtime.timing.verificationGate = 0ms;  // the pass verifies as soon as it has sent
    runtime.timing.delayedVerification = 24h;
    // Lets the test hold a chosen file operation until released.
    auto files = std::make_shared<testing::FaultyFileSystem>();
    runtime.fileSystem = files;
    testing::EngineHarness engine(server.wsUrl(), runtime);
    // The pass's verification reads the file's time, fetches the manifest, then opens the file
    // to hash it: that opening is held.
    std::unique_ptr<testing::FaultyFileSystem::Hold> hashing;
    // The hold is set from the log callback as the first scan reports, so the scan's own read has
    // already happened and the open it catches belongs to the verification.
    engine.onLine([&](const std::string& line) {
        if (line == "Local scan (first): 1 sent, 0 deleted.")
            hashing = files->holdNth(testing::FileOp::open, 1);
    });
    engine.client().start();
    ASSERT_TRUE(engine.waitForLine("Connected."));
    const auto file = engine / "sync/notes.txt";
    testing::writeFile(file, "first version");
    engine.client().requestLocalScan("first");
    ASSERT_TRUE(engine.waitForLine("Local scan (first): 1 sent, 0 deleted."));
    // The verification is now stopped between fetching the manifest and hashing the file.
    ASSERT_TRUE(hashing->waitUntilArrived());

    testing::writeFile(file, "the user's second version");
    // Moves the modification time 5 seconds on, so it differs from the time the verification read
    // before fetching the manifest.
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + 5s);
    hashing->release();
    ASSERT_TRUE(engine.waitForLine("Server verification OK: 1 file(s)."));

    engine.client().requestLocalScan("second");
    ASSERT_TRUE(engine.waitForLine("Local scan (second): 1 sent, 0 deleted."));
    // Only a message carrying the hash of the second version proves the edit was sent, not merely
    // counted by the scan.
    ASSERT_TRUE(server.waitForMessage([](const testing::ReceivedMessage& message) {
        const auto* object = message.json.if_object();
        return object && object->contains("hash") &&
               object->at("hash") == boost::json::value(SyncClient::sha256Hex("the user's second version"));
    })) << "the second version never reached the server";
}

}  // namespace
}  // namespace zarnith
