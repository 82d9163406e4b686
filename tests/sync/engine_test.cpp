// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "protocol/Base64.h"
#include "tests/support/EngineHarness.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RunTask.h"
#include "tests/support/SyncClientProbe.h"

namespace zarnith {
namespace {

using testing::EngineHarness;
using testing::eventually;
using testing::LoopbackServer;
using testing::ReceivedMessage;
using testing::writeFile;
using namespace std::chrono_literals;

// Yields an empty string when the JSON is not an object, or when "type" is absent or not a string.
// This lets predicates run over any message the server received without throwing.
std::string typeOf(const ReceivedMessage& message) {
    const auto* object = message.json.if_object();
    const auto* type = object ? object->if_contains("type") : nullptr;
    return type && type->is_string() ? std::string(type->get_string()) : std::string();
}

// at() and as_string() throw on a missing or non-string path, so callers use this only on messages
// already known to be puts or deletes.
std::string pathOf(const ReceivedMessage& message) { return std::string(message.json.at("path").as_string()); }

// Builds a predicate for waitForMessage and find_if. An empty path matches any message of the
// type, and thanks to the && pathOf is reached only after the type has matched.
auto isMessage(std::string type, std::string path = {}) {
    return [type, path](const ReceivedMessage& message) {
        return typeOf(message) == type && (path.empty() || pathOf(message) == path);
    };
}

// Sets both access and modification times to whole seconds, on the link itself when the file is a
// symlink. The engine reports the time in nanoseconds, so 1'700'000'000 s shows up as
// 1'700'000'000'000'000'000.
void setTime(const std::filesystem::path& file, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Scans in these tests are started by the tests, so that every pass they count is their own.
SyncRuntime unwatched() {
    SyncRuntime runtime = EngineHarness::runtimeWith(testing::fastTiming());
    // With no watcher, no pass starts on its own when a test writes a file.
    runtime.watchFolder = false;
    return runtime;
}

class EngineTest : public ::testing::Test {
protected:
    // Filters a snapshot of everything the server has received so far, keeping arrival order.
    std::vector<ReceivedMessage> messagesOfType(const std::string& type) const {
        std::vector<ReceivedMessage> found;
        for (const auto& message : server.messages())
            if (typeOf(message) == type)
                found.push_back(message);
        return found;
    }

    // Starts the engine and waits until its greeting reached the server.
    void connect() {
        engine.client().start();
        // The hello reaching the server and the "Connected." log line are waited for separately. A
        // test may rely on either one.
        ASSERT_TRUE(server.waitForMessage(isMessage("hello"))) << ::testing::PrintToString(engine.logLines());
        ASSERT_TRUE(engine.waitForLine("Connected."));
    }

    // Runs one scan and waits for its outcome to be logged (or for `line` if given).
    void scanAndWaitFor(const std::string& line) {
        // The reason "test" is what the summary line shows, as in "Local scan (test): …".
        engine.client().requestLocalScan("test");
        ASSERT_TRUE(engine.waitForLine(line)) << "missing: " << line;
    }

    // Declared before the engine, so the URL exists when the engine is built, and the engine is
    // destroyed first.
    LoopbackServer server;
    EngineHarness engine{server.wsUrl(), unwatched()};
};

TEST(EngineEndToEndTest, ASavedFileReachesTheServerWithoutARescan) {
    LoopbackServer server;
    EngineHarness engine(server.wsUrl());
    engine.client().start();
    ASSERT_TRUE(engine.waitForLine("Connected."));
    // This harness keeps the default runtime, which watches the folder, so the save below is found
    // with no requestLocalScan.
    EXPECT_TRUE(engine.hasLine("FSEvents watcher started."));
    writeFile(engine / "sync/notes/a.txt", "saved");
    EXPECT_TRUE(server.waitForMessage(isMessage("put", "notes/a.txt")));
    EXPECT_TRUE(engine.waitForLine("Local scan (FSEvents): 1 sent, 0 deleted."));
    std::filesystem::rename(engine / "sync/notes/a.txt", engine / "sync/notes/b.txt");
    EXPECT_TRUE(server.waitForMessage(isMessage("put", "notes/b.txt")));
    const auto all = server.messages();
    const auto deletion = std::find_if(all.begin(), all.end(), isMessage("delete", "notes/a.txt"));
    const auto upload = std::find_if(all.begin(), all.end(), isMessage("put", "notes/b.txt"));
    // Positions in the server's arrival order: the old name's delete must come before the new
    // name's put.
    EXPECT_LT(deletion - all.begin(), upload - all.begin()) << "a rename is a delete, then a put";
}

TEST_F(EngineTest, GreetingCarriesTokenNameAndTheWholeManifest) {
    writeFile(engine / "sync/a.txt", "alpha");
    writeFile(engine / "sync/dir/b.txt", "beta");
    // The time is set before connecting, because the greeting's manifest is built from the folder
    // as it stands then.
    setTime(engine / "sync/a.txt", 1'700'000'000);
    connect();

    const auto hello = server.waitForMessage(isMessage("hello"));
    ASSERT_TRUE(hello);
    // Connections are numbered from 1 in the order the server accepts them.
    EXPECT_EQ(hello->connection, 1u);
    EXPECT_EQ(server.messages().front().text, hello->text) << "the greeting is the first message";
    const auto& object = hello->json.as_object();
    EXPECT_EQ(object.at("token"), "secret-token");
    EXPECT_EQ(object.at("name"), "test-device");
    const auto& manifest = object.at("manifest").as_object();
    EXPECT_EQ(manifest.size(), 2u);
    // The manifest maps each path to its modification time in nanoseconds: the 1'700'000'000 s set
    // above.
    EXPECT_EQ(manifest.at("a.txt").as_int64(), 1'700'000'000'000'000'000);
    EXPECT_TRUE(manifest.contains("dir/b.txt"));
    // One status report, true, for the single successful connection.
    EXPECT_EQ(engine.statusReports(), std::vector<bool>{true});
}

TEST_F(EngineTest, EmptyFolderGreetsWithAnEmptyManifest) {
    connect();
    const auto hello = server.waitForMessage(isMessage("hello"));
    // The raw text is checked so that the manifest must be an empty object, not null or absent.
    EXPECT_NE(hello->text.find("\"manifest\":{}"), std::string::npos) << hello->text;
}

TEST_F(EngineTest, ScanUploadsNewAndChangedFilesAndReportsDeletions) {
    writeFile(engine / "sync/kept.txt", "same");
    writeFile(engine / "sync/changed.txt", "old");
    writeFile(engine / "sync/removed.txt", "bye");
    // Old times make the later edits clearly newer.
    setTime(engine / "sync/kept.txt", 1'600'000'000);
    setTime(engine / "sync/changed.txt", 1'600'000'000);
    connect();

    writeFile(engine / "sync/new.txt", "fresh");
    writeFile(engine / "sync/changed.txt", "new content");
    setTime(engine / "sync/changed.txt", 1'600'000'100);
    // kept.txt counts toward the 3 sent (new, changed, kept) but produces no put, because its hash
    // is unchanged. That leaves two puts.
    setTime(engine / "sync/kept.txt", 1'600'000'100);  // touched only: same content, newer time
    std::filesystem::remove(engine / "sync/removed.txt");
    scanAndWaitFor("Local scan (test): 3 sent, 1 deleted.");
    // A send completes when the connection has the message; the server may still be reading it.
    ASSERT_TRUE(server.waitForMessage(isMessage("put", "new.txt")));
    ASSERT_TRUE(server.waitForMessage(isMessage("put", "changed.txt")));

    const auto puts = messagesOfType("put");
    std::set<std::string> sent;
    for (const auto& put : puts)
        sent.insert(pathOf(put));
    EXPECT_EQ(sent, (std::set<std::string>{"new.txt", "changed.txt"})) << "an unchanged hash is not sent again";
    EXPECT_TRUE(engine.hasLine("Deleted removed.txt"));
    EXPECT_TRUE(engine.hasLine("Sent new.txt"));

    const auto put = *server.waitForMessage(isMessage("put", "changed.txt"));
    // 1'600'000'100 s, the time set above, written in nanoseconds.
    EXPECT_EQ(put.json.at("mtime_ns").as_int64(), 1'600'000'100'000'000'000);
    EXPECT_EQ(put.json.at("data").as_string(), Base64::encode("new content"));
    EXPECT_EQ(put.json.at("hash").as_string(), SyncClient::sha256Hex("new content"));

    const auto deletion = *server.waitForMessage(isMessage("delete", "removed.txt"));
    // A deletion carries delete_ns equal to its mtime_ns.
    EXPECT_EQ(deletion.json.at("delete_ns"), deletion.json.at("mtime_ns"));
    // Deletions go out before uploads.
    const auto all = server.messages();
    const auto position = [&](const std::string& type, const std::string& path) {
        return std::find_if(all.begin(), all.end(), isMessage(type, path)) - all.begin();
    };
    EXPECT_LT(position("delete", "removed.txt"), position("put", "new.txt"));

    const auto book = engine.client().bookkeeping();
    // After the scan, new.txt waits for server verification at its current mtime, and removed.txt
    // has left the known manifest.
    EXPECT_EQ(book.pendingServerVerify.at("new.txt"), SyncClient::mtimeNs(engine / "sync/new.txt"));
    EXPECT_FALSE(book.knownManifest.contains("removed.txt"));
}

TEST(EngineScannerTest, RequestsDuringAPassCauseExactlyOneMorePass) {
    LoopbackServer server;
    SyncRuntime runtime = unwatched();
    // The faulty file system lets the test stop the pass at a chosen file operation.
    auto files = std::make_shared<testing::FaultyFileSystem>();
    runtime.fileSystem = files;
    EngineHarness engine(server.wsUrl(), runtime);
    engine.client().start();
    ASSERT_TRUE(engine.waitForLine("Connected."));

    writeFile(engine / "sync/first.txt", "1");
    // Holds the pass at the first read. By then it has already listed the folder, so the later
    // files are not in this pass.
    const auto reading = files->holdNth(testing::FileOp::read, 1);
    engine.client().requestLocalScan("first");
    ASSERT_TRUE(reading->waitUntilArrived());  // the pass has listed and is reading
    // Three requests arrive while the pass is held. They are expected to merge into one extra
    // pass, which picks up all three later files.
    for (int i = 0; i < 3; ++i) {
        writeFile(engine / ("sync/later-" + std::to_string(i) + ".txt"), "later");
        engine.client().requestLocalScan("later");
    }
    reading->release();
    // The extra pass is logged under the reason "first", and its 3 sent are the three later files.
    ASSERT_TRUE(engine.waitForLine("Local scan (first): 3 sent, 0 deleted.", std::chrono::seconds(30)));
    const auto lines = engine.logLines();
    const auto summaries = std::count_if(lines.begin(), lines.end(),
                                         [](const std::string& line) { return line.rfind("Local scan (", 0) == 0; });
    EXPECT_EQ(summaries, 2) << "one pass, then one more with the first scanner's reason";
    EXPECT_TRUE(engine.hasLine("Local scan (first): 1 sent, 0 deleted."));
}

// A report that fails (here the log, standing in for any exception) ends the pass or the
// verification in an exception; the next one must still run.
TEST(EngineScannerTest, APassOrVerificationEndedByAnExceptionLeavesLaterOnesFree) {
    struct Case {
        const char* name;
        std::string failingLine;  // the first line starting so throws
        std::string laterLine;    // what a later scan then logs
    };
    const Case cases[] = {
        {"scan", "Local scan (first)", "Local scan (later): 1 sent, 0 deleted."},
        {"verification", "Verifying ", "Server verification OK: 2 file(s)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // exchange(true) lets only the first matching line throw. Later lines with the same prefix
        // log normally.
        std::atomic<bool> thrown{false};
        LoopbackServer server;
        // The server answers verification with the files it actually received, so verification
        // succeeds with 2 file(s): first.txt and later.txt.
        server.serveOwnManifest(true);
        EngineHarness engine(server.wsUrl(), unwatched());
        engine.onLine([&](const std::string& line) {
            if (line.starts_with(c.failingLine) && !thrown.exchange(true))
                throw std::runtime_error("the report failed");
        });
        engine.client().start();
        ASSERT_TRUE(engine.waitForLine("Connected."));

        writeFile(engine / "sync/first.txt", "1");
        engine.client().requestLocalScan("first");
        // The exception thrown from the log hook is itself logged as an internal error rather than
        // stopping the engine.
        ASSERT_TRUE(engine.waitForLine("Internal error: the report failed"));
        writeFile(engine / "sync/later.txt", "2");
        engine.client().requestLocalScan("later");
        EXPECT_TRUE(engine.waitForLine(c.laterLine)) << ::testing::PrintToString(engine.logLines());
    }
}

// Each named file goes as its read settles, so their order is not the request's.
TEST_F(EngineTest, RequestSendsNamedFilesEvenWhenUnchanged) {
    writeFile(engine / "sync/one.txt", "1");
    writeFile(engine / "sync/two.txt", "2");
    connect();
    // The number and the absent file name are skipped silently; only the two real files produce
    // puts.
    server.sendText(R"({"type":"request","paths":["two.txt",5,"missing.txt","one.txt"]})");
    ASSERT_TRUE(eventually([&] { return messagesOfType("put").size() == 2; }));
    std::set<std::string> paths;
    for (const auto& put : messagesOfType("put"))
        paths.insert(pathOf(put));
    EXPECT_EQ(paths, (std::set<std::string>{"one.txt", "two.txt"}));
}

TEST_F(EngineTest, RequestNeverCarriesFilesFromOutsideTheFolder) {
    writeFile(engine / "outside/secret.txt", "secret");
    writeFile(engine / "sync/marker.txt", "m");
    // A directory symlink and a file symlink both lead out of the synced folder. Neither may be
    // sent, so marker.txt ends up as the only put.
    std::filesystem::create_directory_symlink(engine / "outside", engine / "sync/out");
    std::filesystem::create_symlink(engine / "outside/secret.txt", engine / "sync/alias.txt");
    connect();
    server.sendText(R"({"type":"request","paths":["out/secret.txt","alias.txt","marker.txt"]})");
    ASSERT_TRUE(server.waitForMessage(isMessage("put", "marker.txt")));
    EXPECT_EQ(messagesOfType("put").size(), 1u);
}

// A request names files as the server keys them: in either spelling of a name, and sometimes
// naming something that cannot be sent, which the log then says.
TEST_F(EngineTest, RequestFindsEitherSpellingAndSaysWhyItSendsNothing) {
    // Written in the composed spelling, while the request below asks for the decomposed one.
    writeFile(engine / "sync/caf\u00e9.txt", "accented");
    writeFile(engine / "sync/marker.txt", "m");
    std::filesystem::create_directories(engine / "sync/folder");
    ASSERT_EQ(::mkfifo((engine / "sync/pipe").c_str(), 0600), 0);
    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (engine / "sync/socket").string();
    // sun_path has a fixed size, and the zeroed address leaves the byte after the copied path as
    // the terminator.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    writeFile(engine / "sync/na\u00efve.txt", "composed");
    // Two files whose names differ only in Unicode spelling, side by side in one folder.
    writeFile(engine / "sync/nai\u0308ve.txt", "decomposed");
    connect();

    server.sendText(R"({"type":"request","paths":["cafe\u0301.txt","folder","pipe","socket","na\u00efve.txt",)"
                    R"("missing.txt","marker.txt"]})");
    // The files go as their reads settle, in any order.
    ASSERT_TRUE(server.waitForMessage(isMessage("put", "marker.txt")));
    // The put carries the path in the spelling the request used.
    const auto accented = server.waitForMessage(isMessage("put", "cafe\u0301.txt"));
    ::close(listening);
    ASSERT_TRUE(accented);
    EXPECT_EQ(messagesOfType("put").size(), 2u);
    EXPECT_EQ(Base64::decode(std::string(accented->json.at("data").as_string())), "accented");
    // The folder, the pipe, the socket and the twin each get their own log line saying why nothing
    // was sent.
    const std::string notAFile = ": The item is not a regular file.";
    for (const std::string& line : std::vector<std::string>{
             "Send failed for folder" + notAFile, "Send failed for pipe" + notAFile,
             "Send failed for socket" + notAFile,
             "Send failed for na\u00efve.txt: Two items in one folder have this name in different Unicode spellings; "
             "rename one of them."})
        EXPECT_TRUE(engine.waitForLine(line)) << line;
    // A requested path that does not exist leaves no trace in the log.
    for (const std::string& line : engine.logLines())
        EXPECT_EQ(line.find("missing.txt"), std::string::npos) << line;
}

TEST_F(EngineTest, EveryBadServerMessageBecomesOneLogLine) {
    connect();
    // Pairs of a raw message and the single line it must produce. These cover an unknown type, a
    // non-string type, no type, a non-object, a mis-cased key, a string mtime, data with a
    // newline, a .DS_Store path, a numeric delete path and a path escaping the folder.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"type":"PUT"})", "Ignored server message type: PUT"},
        {R"({"type":5})", "Ignored malformed server message."},
        {R"({})", "Ignored malformed server message."},
        {R"([1,2])", "Ignored malformed server message."},
        {R"({"Type":"put"})", "Ignored malformed server message."},
        {R"({"type":"put","path":"a.txt","data":"YQ==","mtime_ns":"1"})",
         "Ignored bad server message: " + make_error_code(ZarnithError::badMessage).message()},
        {R"({"type":"put","path":"a.txt","data":"YQ==\n","mtime_ns":1})", "Ignored malformed put message."},
        {R"({"type":"put","path":"a/.DS_Store","data":"","mtime_ns":1})", "Ignored malformed put message."},
        {R"({"type":"delete","path":7})", "Ignored malformed delete message."},
        {R"({"type":"put","path":"../x","data":"","mtime_ns":1})",
         "Ignored bad server message: " + make_error_code(ZarnithError::badPath).message()},
    };
    for (const auto& [message, line] : cases) {
        SCOPED_TRACE(message);
        server.sendText(message);
        EXPECT_TRUE(engine.waitForLine(line));
    }
    // The string and the non-JSON text each add a reason-bearing line. The binary frame that is
    // not text is logged separately.
    server.sendText("\"just a string\"");
    server.sendText("not json");
    server.sendBinary("\xff\xfe");
    EXPECT_TRUE(engine.waitForLine("Ignored binary WebSocket message."));
    EXPECT_TRUE(eventually([&] {
        const auto lines = engine.logLines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                   // 28 is the length of "Ignored bad server message: ", so a longer line carries
                   // a reason. Expecting at least 4 counts the string mtime, the escaping path,
                   // and the two lines just sent.
                   return line.rfind("Ignored bad server message: ", 0) == 0 && line.size() > 28;
               }) >= 4;
    }));
    // `request` without usable paths says nothing; the connection goes on.
    const auto before = engine.logLines().size();
    server.sendText(R"({"type":"request"})");
    server.sendText(R"({"type":"request","paths":"a.txt"})");
    // A binary frame that holds a valid put is applied. So its Received line is the one new line,
    // and the two requests added none.
    server.sendBinary(R"({"type":"put","path":"bin.txt","data":"Yg==","mtime_ns":1700000000000000000})");
    ASSERT_TRUE(engine.waitForLine("Received bin.txt"));
    EXPECT_EQ(engine.logLines().size(), before + 1);
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(EngineTest, ServerChangesAreAppliedAndNotEchoedBack) {
    writeFile(engine / "sync/docs/old.txt", "old");
    connect();
    const std::string data = Base64::encode("from server");
    server.sendText(R"({"type":"put","path":"notes/a.txt","data":")" + data +
                    R"(","mtime_ns":1700000000123456789,"hash":")" + SyncClient::sha256Hex("from server") + R"("})");
    ASSERT_TRUE(engine.waitForLine("Received notes/a.txt"));
    EXPECT_EQ(testing::readFile(engine / "sync/notes/a.txt"), "from server");
    // The path's leading and trailing slashes still name the docs folder, which is removed with
    // its contents.
    server.sendText(R"({"type":"delete","path":"/docs/"})");
    ASSERT_TRUE(engine.waitForLine("Deleted remote /docs/"));
    EXPECT_FALSE(std::filesystem::exists(engine / "sync/docs"));

    // The next pass sends only what changed locally: neither the received file nor the deletion.
    writeFile(engine / "sync/trigger.txt", "t");
    // The received file and the remote deletion are both already recorded as known. The pass
    // therefore sends only trigger.txt and deletes nothing.
    scanAndWaitFor("Local scan (test): 1 sent, 0 deleted.");
    // A send completes when the connection has the message; the server may still be reading it.
    ASSERT_TRUE(server.waitForMessage(isMessage("put", "trigger.txt")));
    EXPECT_EQ(messagesOfType("put").size(), 1u);
    EXPECT_TRUE(messagesOfType("delete").empty());
}

// Large files pass through the engine in pieces both ways; a message of many frames is one message.
TEST(EngineLargeFileTest, LargeFilesArriveAndLeaveWhole) {
    // Messages are split into 64 KiB fragments. The base64 text alone is 4'194'308 characters,
    // which is more than 64 fragments.
    LoopbackServer server({.fragmentSize = 64 * 1024});
    EngineHarness engine(server.wsUrl(), unwatched());
    std::string content(3 * 1024 * 1024 + 2, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7919 % 256);
    engine.client().start();
    ASSERT_TRUE(engine.waitForLine("Connected."));

    server.sendText(R"({"type":"put","path":"in.bin","mtime_ns":1700000000000000000,"hash":")" +
                    SyncClient::sha256Hex(content) + R"(","data":")" + Base64::encode(content) + R"("})");
    ASSERT_TRUE(engine.waitForLine("Received in.bin", 30s));
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing both multi-megabyte
    // strings.
    EXPECT_TRUE(testing::readFile(engine / "sync/in.bin") == content);

    // Reversed, so the file sent differs from the one received.
    std::reverse(content.begin(), content.end());
    writeFile(engine / "sync/out.bin", content);
    engine.client().requestLocalScan("test");
    const auto put = server.waitForMessage(isMessage("put", "out.bin"), 30s);
    ASSERT_TRUE(put);
    EXPECT_EQ(put->json.at("hash").as_string(), SyncClient::sha256Hex(content));
    const auto& data = put->json.at("data").as_string();
    EXPECT_TRUE(Base64::decode(std::string_view(data.data(), data.size())) == content);
}

TEST_F(EngineTest, ReconnectsAfterTheServerClosesAndGreetsWithTheManifestOfThatMoment) {
    connect();
    writeFile(engine / "sync/late.txt", "late");
    // Received while connected, so it must appear in the manifest of the next greeting.
    server.sendText(R"({"type":"put","path":"pushed.txt","data":"","mtime_ns":1700000000000000000})");
    ASSERT_TRUE(engine.waitForLine("Received pushed.txt"));
    server.closeConnection();
    ASSERT_TRUE(server.waitForConnectionCount(2));
    const auto hello = server.waitForMessage([](const ReceivedMessage& m) { return m.connection == 2; });
    ASSERT_TRUE(hello);
    EXPECT_EQ(typeOf(*hello), "hello");
    EXPECT_TRUE(hello->json.at("manifest").as_object().contains("pushed.txt"));
    ASSERT_TRUE(eventually([&] { return engine.countLines("Connected.") == 2; }));
    EXPECT_EQ(engine.countLines("Connected."), 2u);
    const auto statuses = engine.statusReports();
    // Three reports in order: connected, lost when the server closed, then connected again.
    EXPECT_EQ(statuses, (std::vector<bool>{true, false, true}));
}

TEST_F(EngineTest, StopClosesWithGoingAwayAndReportsOnce) {
    connect();
    engine.client().stop();
    ASSERT_TRUE(server.waitForClientClose());
    // 1001 is the WebSocket close code for going away.
    EXPECT_EQ(server.lastCloseCode(), 1001);
    EXPECT_TRUE(engine.hasLine("Stopped."));
    EXPECT_EQ(engine.stoppedReports(), 0);
    // No reconnection after stop.
    EXPECT_FALSE(server.waitForConnectionCount(2, std::chrono::milliseconds(500)));
}

TEST_F(EngineTest, StopDuringThePauseEndsTheLoop) {
    server.refuseWebSockets(true);
    engine.client().start();
    // At least two status reports mean the engine is already retrying after a refusal.
    ASSERT_TRUE(eventually([&] { return engine.statusReports().size() >= 2; }));
    engine.client().stop();
    const auto attempts = engine.statusReports().size();
    server.refuseWebSockets(false);
    EXPECT_FALSE(server.waitForConnectionCount(1, std::chrono::milliseconds(500)));
    // Stopping during the pause allows at most one more report, and no further attempt connects.
    EXPECT_LE(engine.statusReports().size(), attempts + 1);
}

TEST_F(EngineTest, VerificationResendsWhatTheServerLacksAndConfirmsTheRest) {
    connect();
    writeFile(engine / "sync/kept.txt", "kept");
    writeFile(engine / "sync/lost.txt", "lost");
    scanAndWaitFor("Local scan (test): 2 sent, 0 deleted.");
    const auto kept = SyncClient::mtimeNs(engine / "sync/kept.txt");
    // The server claims only kept.txt at its current time, leaving lost.txt missing.
    server.setManifestResponse(200, R"({"kept.txt":")" + std::to_string(kept) + R"("})");
    ASSERT_TRUE(engine.waitForLine("Server verification resent 1 missing/older file(s)."));
    // Four messages in all: hello, the two puts from the scan, and the resend.
    ASSERT_TRUE(server.waitForMessageCount(4));  // hello, two puts, the resend
    EXPECT_EQ(messagesOfType("put").size(), 3u) << "the resend is sent although its hash did not change";
    const auto request = server.manifestRequests().front();
    // The manifest is fetched over HTTP with the token as a bearer credential.
    EXPECT_EQ(request.target, "/files?format=manifest");
    EXPECT_EQ(request.authorization, "Bearer secret-token");

    // The resend holds the next verification back for the gate's length; scans after it verify.
    server.serveOwnManifest(true);
    // Each try requests a scan and waits briefly. The loop ends once a verification after the gate
    // reports OK for the one file the server now knows.
    ASSERT_TRUE(eventually([&] {
        engine.client().requestLocalScan("again");
        return engine.waitForLine("Server verification OK: 1 file(s).", std::chrono::milliseconds(100));
    }));
    // A successful verification clears every pending entry.
    EXPECT_TRUE(engine.client().bookkeeping().pendingServerVerify.empty());
}

TEST_F(EngineTest, VerificationFailuresAreReported) {
    connect();
    const std::string badMessage = "Server verification failed: " + make_error_code(ZarnithError::badMessage).message();
    // A 404, a 500, and a 200 whose body is an array rather than an object are each reported with
    // the bad-message error.
    const std::vector<std::pair<unsigned, std::string>> cases = {{404, "{}"}, {500, "{}"}, {200, "[1]"}};
    for (const auto& [status, body] : cases) {
        SCOPED_TRACE(body + std::to_string(status));
        server.setManifestResponse(status, body);
        // A new file for each case gives every pass something to send, and so something to verify.
        writeFile(engine / ("sync/f" + std::to_string(status) + std::to_string(body.size())), "x");
        const auto failures = engine.countLines(badMessage);
        engine.client().requestLocalScan("test");
        ASSERT_TRUE(eventually([&] { return engine.countLines(badMessage) > failures; }));
    }
}

TEST_F(EngineTest, PassWhileDisconnectedSendsEverythingAfterReconnection) {
    writeFile(engine / "sync/gone.txt", "x");
    server.refuseWebSockets(true);
    engine.client().start();
    ASSERT_TRUE(eventually([&] { return !engine.statusReports().empty(); }));
    writeFile(engine / "sync/offline.txt", "made offline");
    std::filesystem::remove(engine / "sync/gone.txt");
    // Run here, to its end: without a connection the pass sends nothing and says nothing.
    TaskControl task(sharedWorkerPool().get_executor());
    testing::runTask(SyncClientProbe(engine.client()).scanLocalChanges("offline", task));
    const auto known = engine.client().bookkeeping().knownManifest;
    // A pass run offline changes nothing in the bookkeeping: gone.txt stays known and offline.txt
    // is not added.
    EXPECT_TRUE(known.contains("gone.txt"));
    EXPECT_FALSE(known.contains("offline.txt"));
    server.refuseWebSockets(false);
    ASSERT_TRUE(server.waitForMessage(isMessage("hello")));
    engine.client().requestLocalScan("online");
    // After reconnecting, one pass both sends the offline file and reports the earlier removal.
    ASSERT_TRUE(engine.waitForLine("Local scan (online): 1 sent, 1 deleted."));
    EXPECT_FALSE(engine.hasLine("Local scan (offline): 1 sent, 1 deleted."));
}

TEST_F(EngineTest, FilesThatStillExistAreNeverReportedDeleted) {
    writeFile(engine / "sync/locked/inside.txt", "x");
    connect();
    server.sendText(R"({"type":"put","path":".env","data":"eA==","mtime_ns":1700000000000000000})");
    ASSERT_TRUE(engine.waitForLine("Received .env"));
    ::chmod((engine / "sync/locked").c_str(), 0);
    // Where the file is still reachable, the folder permissions have no effect and the test cannot
    // make its point.
    if (::access((engine / "sync/locked/inside.txt").c_str(), F_OK) == 0)
        GTEST_SKIP() << "running with privileges that ignore folder permissions";
    writeFile(engine / "sync/trigger.txt", "t");
    // Neither the unreadable inside.txt nor the hidden .env the server wrote is reported deleted.
    scanAndWaitFor("Local scan (test): 1 sent, 0 deleted.");
    ASSERT_TRUE(server.waitForMessage(isMessage("put", "trigger.txt")));  // deletions would have come first
    EXPECT_TRUE(messagesOfType("delete").empty());
    ::chmod((engine / "sync/locked").c_str(), 0755);
}

// Known files that the listing passes over are still there: hidden ones the server wrote, keyed
// however it spelled them, and a name that now has a twin in the other spelling.
TEST_F(EngineTest, FilesTheListingPassesOverAreNeverReportedDeleted) {
    writeFile(engine / "sync/.caf\u00e9", "hidden, composed");
    writeFile(engine / "sync/r\u00e9sum\u00e9.txt", "synchronised");
    connect();
    const std::string data = Base64::encode("from the server");
    // Three spellings from the server: a leading slash, a backslash separator, and the decomposed
    // form of an existing composed name.
    for (const std::string path : {"/.env", R"(dir\\.secret)", ".cafe\u0301"}) {
        server.sendText(R"({"type":"put","path":")" + path + R"(","data":")" + data +
                        R"(","mtime_ns":4000000000000000000})");
    }
    ASSERT_TRUE(engine.waitForLine("Received .cafe\u0301"));
    EXPECT_TRUE(engine.hasLine("Received /.env"));
    EXPECT_TRUE(engine.hasLine("Received dir\\.secret"));
    EXPECT_EQ(testing::readFile(engine / "sync/.caf\u00e9"), "from the server");
    // The backslash is treated as a folder separator on disk.
    EXPECT_EQ(testing::readFile(engine / "sync/dir/.secret"), "from the server");
    // Writing the decomposed twin after the fact leaves two items spelling one name.
    writeFile(engine / "sync/re\u0301sume\u0301.txt", "a twin");

    writeFile(engine / "sync/trigger.txt", "t");
    scanAndWaitFor("Local scan (test): 1 sent, 0 deleted.");
    ASSERT_TRUE(server.waitForMessage(isMessage("put", "trigger.txt")));  // deletions would have come first
    EXPECT_TRUE(messagesOfType("delete").empty());
    EXPECT_EQ(messagesOfType("put").size(), 1u);
    // The twin is reported exactly once, and neither spelling is sent.
    EXPECT_EQ(engine.countLines("Not synced until one is renamed, two items spell one name: r\u00e9sum\u00e9.txt"), 1u);
    const auto known = engine.client().bookkeeping().knownManifest;
    // /.env and dir\.secret stay under the server's spelling, the hidden file under its composed
    // local key, and résumé.txt stays known despite its twin.
    for (const char* key : {"/.env", "dir\\.secret", ".caf\u00e9", "r\u00e9sum\u00e9.txt"})
        EXPECT_TRUE(known.contains(key)) << key;
}

TEST_F(EngineTest, AVanishedSyncFolderIsNotEveryFileDeleted) {
    writeFile(engine / "sync/a.txt", "a");
    writeFile(engine / "sync/b/c.txt", "c");
    connect();
    std::filesystem::rename(engine / "sync", engine / "moved-away");
    const std::string unavailable = "Sync folder is missing or unreadable; no deletions are sent until it is back.";
    scanAndWaitFor(unavailable);
    // This request may run before or after the folder returns. The count below shows that the
    // warning is not repeated either way.
    engine.client().requestLocalScan("test");
    std::filesystem::rename(engine / "moved-away", engine / "sync");
    writeFile(engine / "sync/new.txt", "n");
    // Scans never overlap, so once this summary is logged every earlier pass has finished.
    engine.client().requestLocalScan("test");
    ASSERT_TRUE(engine.waitForLine("Local scan (test): 1 sent, 0 deleted."));
    ASSERT_TRUE(server.waitForMessage(isMessage("put", "new.txt")));  // deletions would have come first
    EXPECT_TRUE(messagesOfType("delete").empty());
    EXPECT_EQ(engine.countLines(unavailable), 1u);
    // Three known files: a.txt, b/c.txt and new.txt.
    EXPECT_EQ(engine.client().bookkeeping().knownManifest.size(), 3u);
}

TEST(EngineTlsTest, SecureSocketIsAcceptedOnlyWithTheTrustedAuthority) {
    LoopbackServer server({.tls = true});
    {
        // Kept in its own scope so the untrusted engine is gone before the trusted one starts.
        EngineHarness untrusted(server.wsUrl(), unwatched());
        untrusted.client().start();
        ASSERT_TRUE(eventually([&] {
            const auto lines = untrusted.logLines();
            return std::any_of(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.rfind("Connection error: ", 0) == 0; });
        }));
        // The failed handshake never reaches the point where the server counts a connection.
        EXPECT_EQ(server.connectionCount(), 0u);
    }
    SyncRuntime runtime = unwatched();
    // Trusting the server's own authority file is what lets the second engine connect.
    runtime.extraCertificateAuthorityFile = server.caFile();
    EngineHarness trusted(server.wsUrl(), runtime);
    trusted.client().start();
    EXPECT_TRUE(server.waitForMessage(isMessage("hello")));
    EXPECT_TRUE(trusted.waitForLine("Connected."));
}

}  // namespace
}  // namespace zarnith
