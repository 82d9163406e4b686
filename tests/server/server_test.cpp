// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "protocol/Messages.h"
#include "protocol/Sha256.h"
#include "sync/HttpClient.h"
#include "sync/Task.h"
#include "sync/WebSocket.h"
#include "server/Rules.h"
#include "server/Core.h"
#include "server/Tokens.h"
#include "tests/server/MemoryDevice.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/LoopbackServer.h"

namespace zarnith::server::testing {
namespace {

using Lines = std::vector<std::string>;

Lines sorted(Lines messages) {
    std::sort(messages.begin(), messages.end());
    return messages;
}

// The next `count` messages, in the order they came.
Lines receive(WireDevice& device, std::size_t count) {
    Lines received;
    while (received.size() < count) {
        auto message = device.next();
        if (!message)
            break;
        received.push_back(*message);
    }
    return received;
}

// Shows that `sender` and `other` were sent nothing more than what the test took already: a new
// file from `sender` reaches `other`, an older deletion of it brings the file back to `sender`, and
// both must be the next message each of them sees. Anything sent before would come first.
void expectNothingMore(WireDevice& sender, WireDevice& other, const std::string& marker) {
    EXPECT_EQ(sender.putAndAsk(marker, at(1000), "marker"), put(marker, at(1000), "marker")) << "to the sender";
    EXPECT_EQ(other.next(), put(marker, at(1000), "marker")) << "to the other device";
}

// The server's staged contents: files it holds open in its staging folder that have no name there.
// The server runs in this process, so its descriptors are ours.
int stagedFilesOpen(const TestServer& server) {
    const std::string folder = (server.dataFolder() / "contents" / "tmp").string() + "/";
    int count = 0;
    for (const auto& item : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(item.path(), error).string();
        count += !error && target.starts_with(folder) && target.ends_with(" (deleted)");
    }
    return count;
}

std::string manifestUrl(unsigned short port, const std::string& target = "/files?format=manifest") {
    return "http://127.0.0.1:" + std::to_string(port) + target;
}

// What the server answers to one raw request, up to the connection's end: empty when it closes
// without an answer. The request asks for the connection to close after its answer.
std::string exchange(unsigned short port, const std::string& request) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const timeval timeout{.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(eventTimeout).count(),
                          .tv_usec = 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string answer;
    boost::system::error_code error;
    char piece[4096];
    while (!error) {
        const std::size_t got = socket.read_some(boost::asio::buffer(piece), error);
        answer.append(piece, got);
    }
    return answer;
}

// --- Greeting ---

TEST(ServerTest, AGreetingIsAnsweredFromTheDevicesManifest) {
    struct Seed {
        std::int64_t time;
        std::optional<std::string> content;  // nothing: a deletion
    };
    struct Case {
        const char* what;
        std::string serverPath;
        std::vector<Seed> seeds;  // what the space held there, oldest first
        std::string devicePath;   // as the greeting spells it; empty: not listed
        std::int64_t deviceTime = 0;
        std::string answer;  // what the device is sent: a put, a delete, "request" or nothing
    };
    const std::vector<Case> cases = {
        {"a file the device lacks", "only-here.txt", {{at(100), "S"}}, "", 0, put("only-here.txt", at(100), "S")},
        {"an older version the device holds",
         "older.txt",
         {{at(100), "v1"}, {at(200), "v2"}},
         "older.txt",
         at(100),
         put("older.txt", at(200), "v2")},
        {"a newer version the device holds", "newer.txt", {{at(100), "v1"}}, "newer.txt", at(300), "request"},
        {"the version the space holds", "same.txt", {{at(100), "v1"}}, "same.txt", at(100), ""},
        {"a file deleted since the device's version",
         "deleted.txt",
         {{at(100), "v1"}, {at(400), std::nullopt}},
         "deleted.txt",
         at(100),
         deletion("deleted.txt", at(400))},
        {"a file the device changed after its deletion",
         "revived.txt",
         {{at(100), "v1"}, {at(400), std::nullopt}},
         "revived.txt",
         at(500),
         "request"},
        {"a deletion of a file the device never had",
         "gone.txt",
         {{at(100), "v1"}, {at(400), std::nullopt}},
         "",
         0,
         ""},
        {"a file only the device has", "", {}, "device-only.txt", at(100), "request"},
        {"an older version the space never held",
         "offline.txt",
         {{at(100), "v1"}, {at(300), "v3"}},
         "offline.txt",
         at(200),
         "request"},
        {"a name spelled decomposed, same time", "caf\xc3\xa9.txt", {{at(100), "v1"}}, "cafe\xcc\x81.txt", at(100), ""},
        {"a name spelled decomposed, newer",
         "na\xc3\xafve.txt",
         {{at(100), "v1"}},
         "nai\xcc\x88ve.txt",
         at(300),
         "request"},
        {"an ignored name the space holds", "notes.swp", {{at(100), "v1"}}, "", 0, ""},
        {"an ignored name in a folder the space holds", "sub/.DS_Store", {{at(100), "v1"}}, "", 0, ""},
        {"a path outside the folder", "", {}, "../outside.txt", at(100), ""},
        {"an ignored name the device lists", "", {}, "x/~$lock.docx", at(100), ""},
    };

    TestServer server;
    Manifest manifest;
    Lines deletes, puts, requests;
    for (const Case& c : cases) {
        for (const Seed& seed : c.seeds) {
            if (seed.content)
                server.seedPut("team", c.serverPath, seed.time, *seed.content);
            else
                server.seedDelete("team", c.serverPath, seed.time);
        }
        if (!c.devicePath.empty())
            manifest[c.devicePath] = c.deviceTime;
        if (c.answer == "request")
            requests.push_back(c.devicePath);
        else if (!c.answer.empty())
            (c.answer.starts_with("delete") ? deletes : puts).push_back(c.answer);
    }
    server.start();
    const std::string token = server.addToken("laptop");

    WireDevice device(server.port());
    const Lines received = device.greet(token, "laptop", manifest);

    // Deletions first, then files, then one request, in the device's spelling, for everything
    // it has newer.
    ASSERT_EQ(received.size(), deletes.size() + puts.size() + 1) << ::testing::PrintToString(received);
    EXPECT_EQ(sorted({received.begin(), received.begin() + static_cast<long>(deletes.size())}), sorted(deletes));
    EXPECT_EQ(sorted({received.begin() + static_cast<long>(deletes.size()), received.end() - 1}), sorted(puts));
    requests = sorted(requests);
    std::string line = "request [";
    for (std::size_t i = 0; i < requests.size(); ++i)
        line += (i ? ", " : "") + requests[i];
    EXPECT_EQ(received.back(), line + "]");
}

TEST(ServerTest, AnOfflineEditArrivesAsAConflictCopyBesideTheWinner) {
    TestServer server;
    // The laptop last saw each file at 100 and edited it offline at 200; meanwhile the space got
    // a newer version of one and a deletion of the other.
    server.seedPut("team", "edited.txt", at(100), "base");
    server.seedPut("team", "edited.txt", at(300), "theirs");
    server.seedPut("team", "removed.txt", at(100), "base");
    server.seedDelete("team", "removed.txt", at(300));
    server.start();
    const std::string laptopToken = server.addToken("laptop");
    const std::string deskToken = server.addToken("desk");

    WireDevice desk(server.port());
    EXPECT_EQ(desk.greet(deskToken, "desk"), Lines{put("edited.txt", at(300), "theirs")});
    WireDevice laptop(server.port());
    EXPECT_EQ(laptop.greet(laptopToken, "laptop", {{"edited.txt", at(200)}, {"removed.txt", at(200)}}),
              Lines{"request [edited.txt, removed.txt]"});

    ASSERT_FALSE(laptop.send(putMessage("edited.txt", at(200), "offline edit")));
    ASSERT_FALSE(laptop.send(putMessage("removed.txt", at(200), "offline edit")));

    const std::string editedCopy = "edited (conflict laptop 2023-11-14 221320).txt";
    const std::string removedCopy = "removed (conflict laptop 2023-11-14 221320).txt";
    // The sender gets the copies of its own edits and the winners in place of them.
    EXPECT_EQ(sorted(receive(laptop, 4)),
              sorted({put(editedCopy, at(200), "offline edit"), put(removedCopy, at(200), "offline edit"),
                      put("edited.txt", at(300), "theirs"), deletion("removed.txt", at(300))}));
    EXPECT_EQ(sorted(receive(desk, 2)),
              sorted({put(editedCopy, at(200), "offline edit"), put(removedCopy, at(200), "offline edit")}));
    expectNothingMore(laptop, desk, "marker.txt");

    EXPECT_EQ(server.stored("team", "edited.txt"), put("edited.txt", at(300), "theirs"));
    EXPECT_EQ(server.stored("team", "removed.txt"), deletion("removed.txt", at(300)));
    EXPECT_EQ(server.stored("team", editedCopy), put(editedCopy, at(200), "offline edit"));
}

// --- Changes from devices ---

TEST(ServerTest, PutsAndDeletesAreDecidedNewerWins) {
    struct Seed {
        std::int64_t time;
        std::optional<std::string> content;  // nothing: a deletion
    };
    struct Case {
        const char* what;
        std::string path;
        std::vector<Seed> seeds;
        std::string message;  // from the laptop
        Lines toSender;       // in any order
        Lines toOthers;
        std::string stored;
    };
    const std::string copy = "same-time (conflict laptop 2023-11-14 221320).txt";
    const std::string lostRaceCopy = "lost race (conflict laptop 2023-11-14 221320).txt";
    const std::string lateCopy = "edited late (conflict laptop 2023-11-14 221320).txt";
    const std::vector<Case> cases = {
        {"a file where there was none",
         "new.txt",
         {},
         putMessage("new.txt", at(100), "mine"),
         {},
         {put("new.txt", at(100), "mine")},
         put("new.txt", at(100), "mine")},
        {"a newer file",
         "newer.txt",
         {{at(100), "theirs"}},
         putMessage("newer.txt", at(200), "mine"),
         {},
         {put("newer.txt", at(200), "mine")},
         put("newer.txt", at(200), "mine")},
        {"an older version the space held",
         "older.txt",
         {{at(100), "v1"}, {at(200), "theirs"}},
         putMessage("older.txt", at(100), "v1"),
         {put("older.txt", at(200), "theirs")},
         {},
         put("older.txt", at(200), "theirs")},
        // Another device's edit got in first: what this one wrote is kept beside it.
        {"an older version the space never held",
         "lost race.txt",
         {{at(200), "theirs"}},
         putMessage("lost race.txt", at(100), "mine"),
         {put(lostRaceCopy, at(100), "mine"), put("lost race.txt", at(200), "theirs")},
         {put(lostRaceCopy, at(100), "mine")},
         put("lost race.txt", at(200), "theirs")},
        {"the same file",
         "same.txt",
         {{at(100), "both"}},
         putMessage("same.txt", at(100), "both"),
         {},
         {},
         put("same.txt", at(100), "both")},
        // A device keeps its own file against a put of the same time: the winner comes again, later.
        {"another file at the same time",
         "same-time.txt",
         {{at(100), "theirs"}},
         putMessage("same-time.txt", at(100), "mine"),
         {put(copy, at(100), "mine"), put("same-time.txt", Rules::momentAfter(at(100)), "theirs")},
         {put(copy, at(100), "mine"), put("same-time.txt", Rules::momentAfter(at(100)), "theirs")},
         put("same-time.txt", Rules::momentAfter(at(100)), "theirs")},
        {"a file newer than its deletion",
         "back.txt",
         {{at(100), "theirs"}, {at(200), std::nullopt}},
         putMessage("back.txt", at(300), "mine"),
         {},
         {put("back.txt", at(300), "mine")},
         put("back.txt", at(300), "mine")},
        {"a version older than its deletion",
         "late.txt",
         {{at(100), "theirs"}, {at(300), std::nullopt}},
         putMessage("late.txt", at(100), "theirs"),
         {deletion("late.txt", at(300))},
         {},
         deletion("late.txt", at(300))},
        {"an edit older than its deletion",
         "edited late.txt",
         {{at(100), "theirs"}, {at(300), std::nullopt}},
         putMessage("edited late.txt", at(200), "mine"),
         {put(lateCopy, at(200), "mine"), deletion("edited late.txt", at(300))},
         {put(lateCopy, at(200), "mine")},
         deletion("edited late.txt", at(300))},
        {"a newer deletion",
         "deleted.txt",
         {{at(100), "theirs"}},
         deleteMessage("deleted.txt", at(200)),
         {},
         {deletion("deleted.txt", at(200))},
         deletion("deleted.txt", at(200))},
        {"an older deletion",
         "kept.txt",
         {{at(200), "theirs"}},
         deleteMessage("kept.txt", at(100)),
         {put("kept.txt", at(200), "theirs")},
         {},
         put("kept.txt", at(200), "theirs")},
        {"a deletion of a deleted file",
         "twice.txt",
         {{at(100), "theirs"}, {at(300), std::nullopt}},
         deleteMessage("twice.txt", at(200)),
         {},
         {},
         deletion("twice.txt", at(300))},
        {"a deletion where there was nothing",
         "never.txt",
         {},
         deleteMessage("never.txt", at(100)),
         {},
         {deletion("never.txt", at(100))},
         deletion("never.txt", at(100))},
        {"a deletion with mtime_ns only",
         "old-client.txt",
         {{at(100), "theirs"}},
         R"({"type":"delete","path":"old-client.txt","mtime_ns":)" + std::to_string(at(200)) + "}",
         {},
         {deletion("old-client.txt", at(200))},
         deletion("old-client.txt", at(200))},
    };

    TestServer server;
    for (const Case& c : cases) {
        for (const Seed& seed : c.seeds) {
            if (seed.content)
                server.seedPut("team", c.path, seed.time, *seed.content);
            else
                server.seedDelete("team", c.path, seed.time);
        }
    }
    server.start();
    const std::string laptopToken = server.addToken("laptop");
    const std::string deskToken = server.addToken("desk");
    WireDevice desk(server.port());
    WireDevice laptop(server.port());
    // Each already holds what the space holds.
    Manifest held;
    for (const Case& c : cases) {
        if (!c.seeds.empty() && c.seeds.back().content)
            held[c.path] = c.seeds.back().time;
    }
    ASSERT_EQ(desk.greet(deskToken, "desk", held), Lines{});
    ASSERT_EQ(laptop.greet(laptopToken, "laptop", held), Lines{});

    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(laptop.send(c.message));
        EXPECT_EQ(sorted(receive(desk, c.toOthers.size())), sorted(c.toOthers));
        EXPECT_EQ(sorted(receive(laptop, c.toSender.size())), sorted(c.toSender));
        expectNothingMore(laptop, desk, "marker " + std::to_string(++caseNumber) + ".txt");
        EXPECT_EQ(server.stored("team", c.path), c.stored);
        if (HasFailure())
            return;  // the cases after would each be off by what this one left unread
    }
    EXPECT_EQ(server.stored("team", copy), put(copy, at(100), "mine"));
    EXPECT_EQ(server.stored("team", lostRaceCopy), put(lostRaceCopy, at(100), "mine"));
}

// The follow-ups of a decision are the server's, whatever carries the device's messages: here a
// session with no socket meets a put that lost a race and one that met another file's time.
TEST(ServerTest, FollowUpsOfADecisionNeedNoTransport) {
    zarnith::testing::TempDir folder;
    auto store = SqliteStore::open(folder / "data");
    ASSERT_TRUE(store.ok()) << store.error().message();
    const std::string token = Tokens::generate();
    ASSERT_FALSE((*store)->addToken("laptop", "team", Tokens::digest(token)));
    for (const char* path : {"lost race.txt", "same-time.txt"}) {
        Change seeded;
        seeded.space = "team";
        seeded.entry.path = path;
        seeded.entry.timeNs = std::string(path) == "same-time.txt" ? at(100) : at(200);
        seeded.bytes = std::make_shared<const std::string>("theirs");
        seeded.entry.hash = Sha256::of(*seeded.bytes);
        seeded.entry.size = seeded.bytes->size();
        ASSERT_TRUE((*store)->apply(std::span<const Change>(&seeded, 1)).ok());
    }
    boost::asio::io_context io;
    Core core(ServerConfig{}, std::move(*store), io.get_executor());
    auto device = std::make_shared<MemoryDevice>(core, io);
    device->deliver(helloMessage(token, "laptop", {{"lost race.txt", at(200)}, {"same-time.txt", at(100)}}));
    ASSERT_TRUE(device->runUntil([&] { return device->isGreeted(); }));

    device->deliver(putMessage("lost race.txt", at(100), "mine"));
    device->deliver(putMessage("same-time.txt", at(100), "mine"));
    const Lines expected = sorted({
        put("lost race (conflict laptop 2023-11-14 221320).txt", at(100), "mine"),
        put("lost race.txt", at(200), "theirs"),
        put("same-time (conflict laptop 2023-11-14 221320).txt", at(100), "mine"),
        put("same-time.txt", Rules::momentAfter(at(100)), "theirs"),
    });
    Lines written;
    ASSERT_TRUE(device->runUntil([&] {
        written.clear();
        for (const std::string& text : device->written())
            written.push_back(describe(text));
        return written.size() >= expected.size();
    })) << ::testing::PrintToString(written);
    EXPECT_EQ(sorted(written), expected);
    EXPECT_FALSE(device->closed);
    device->ended();
}

TEST(ServerTest, ChangesReachTheOtherDevicesOfTheSpaceOnly) {
    TestServer server;
    server.start();
    const std::string laptopToken = server.addToken("laptop", "team");
    const std::string deskToken = server.addToken("desk", "team");
    const std::string phoneToken = server.addToken("phone", "team");
    const std::string strangerToken = server.addToken("stranger", "elsewhere");
    WireDevice laptop(server.port()), desk(server.port()), phone(server.port()), stranger(server.port());
    laptop.greet(laptopToken, "laptop");
    desk.greet(deskToken, "desk");
    phone.greet(phoneToken, "phone");
    stranger.greet(strangerToken, "stranger");

    ASSERT_FALSE(laptop.send(putMessage("plan.txt", at(100), "draft")));
    EXPECT_EQ(desk.next(), put("plan.txt", at(100), "draft"));
    EXPECT_EQ(phone.next(), put("plan.txt", at(100), "draft"));
    ASSERT_FALSE(laptop.send(deleteMessage("plan.txt", at(200))));
    EXPECT_EQ(desk.next(), deletion("plan.txt", at(200)));
    EXPECT_EQ(phone.next(), deletion("plan.txt", at(200)));

    // Nothing of it went back to the laptop, nor to the other space: the next thing each sees is
    // a later change of its own space.
    ASSERT_FALSE(desk.send(putMessage("reply.txt", at(300), "ok")));
    EXPECT_EQ(laptop.next(), put("reply.txt", at(300), "ok"));
    EXPECT_EQ(stranger.putAndAsk("mine.txt", at(300), "theirs"), put("mine.txt", at(300), "theirs"));

    // A later device of the other space is not given the team's files either.
    WireDevice strangersPhone(server.port());
    EXPECT_EQ(strangersPhone.greet(strangerToken, "stranger 2"), Lines{put("mine.txt", at(300), "theirs")});
    EXPECT_EQ(server.stored("elsewhere", "plan.txt"), "nothing");
    EXPECT_EQ(server.stored("team", "mine.txt"), "nothing");
}

TEST(ServerTest, RefusedChangesAreDroppedAndTheConnectionStays) {
    struct Case {
        const char* what;
        std::string path;  // nothing may be stored there
        std::string message;
    };
    const std::string content = "content";
    const std::string hash = Sha256::of(content);
    std::string upperHash = hash;
    std::transform(upperHash.begin(), upperHash.end(), upperHash.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // A put of `content` written out member by member, so that any of them can be left out or spoilt.
    const std::string timeMember = R"("mtime_ns":)" + std::to_string(at(100));
    const std::string hashMember = R"("hash":")" + hash + "\"";
    const std::string dataMember = R"("data":"Y29udGVudA==")";
    const auto putWith = [](const std::string& path, const std::string& members) {
        return R"({"type":"put","path":")" + path + "\"," + members + "}";
    };
    const std::vector<Case> cases = {
        {"a path above the folder", "../outside.txt", putMessage("../outside.txt", at(100), content)},
        {"a path through the parent", "a/../../outside.txt", putMessage("a/../../outside.txt", at(100), content)},
        {"an ignored name", "notes.swp", putMessage("notes.swp", at(100), content)},
        {"an ignored name in a folder", "sub/.DS_Store", putMessage("sub/.DS_Store", at(100), content)},
        {"an editor's lock file", "~$report.docx", putMessage("~$report.docx", at(100), content)},
        {"an empty path", "", putMessage("", at(100), content)},
        {"a path with a NUL", std::string("a\0b.txt", 7),
         putWith("a\\u0000b.txt", timeMember + "," + hashMember + "," + dataMember)},
        {"a hash of other bytes", "wrong-hash.txt",
         Messages::putText("wrong-hash.txt", at(100), Sha256::of("other"), content)},
        {"a hash in capitals", "capital-hash.txt", Messages::putText("capital-hash.txt", at(100), upperHash, content)},
        {"no hash", "no-hash.txt", putWith("no-hash.txt", timeMember + "," + dataMember)},
        {"no data", "no-data.txt", putWith("no-data.txt", timeMember + "," + hashMember)},
        {"data that is not base64", "bad-data.txt",
         putWith("bad-data.txt", timeMember + "," + hashMember + R"(,"data":"Y29u dGVudA==")")},
        {"no time", "no-time.txt", putWith("no-time.txt", hashMember + "," + dataMember)},
        {"a time that is text", "text-time.txt",
         putWith("text-time.txt", R"("mtime_ns":"soon",)" + hashMember + "," + dataMember)},
        {"a deletion above the folder", "../outside.txt", deleteMessage("../outside.txt", at(200))},
        {"a deletion without a time", "kept.txt", R"({"type":"delete","path":"kept.txt"})"},
        {"an unknown type", "kept.txt", R"({"type":"rename","path":"kept.txt","to":"moved.txt"})"},
        {"no type", "kept.txt", R"({"path":"kept.txt"})"},
        {"text that is not JSON", "kept.txt", "put kept.txt"},
        {"a second greeting", "kept.txt", helloMessage("x", "laptop", {{"kept.txt", at(900)}})},
    };

    TestServer server;
    server.seedPut("team", "kept.txt", at(500), "kept");
    server.start();
    const std::string laptopToken = server.addToken("laptop");
    const std::string deskToken = server.addToken("desk");
    WireDevice desk(server.port()), laptop(server.port());
    desk.greet(deskToken, "desk", {{"kept.txt", at(500)}});
    laptop.greet(laptopToken, "laptop", {{"kept.txt", at(500)}});

    for (const Case& c : cases)
        ASSERT_FALSE(laptop.send(c.message)) << c.what;
    // Still connected, and nothing of it reached the other device or the laptop.
    expectNothingMore(laptop, desk, "marker.txt");
    // Each put's data was staged as it arrived, and went with its refusal.
    EXPECT_EQ(stagedFilesOpen(server), 0);
    {
        auto held = server.store().stage();
        ASSERT_TRUE(held.ok());
        EXPECT_EQ(stagedFilesOpen(server), 1);  // what the count would show
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(server.stored("team", c.path), c.path == "kept.txt" ? put("kept.txt", at(500), "kept") : "nothing");
    }
    const HttpAnswer manifest = httpGet(manifestUrl(server.port()), "Bearer " + deskToken);
    EXPECT_EQ(manifestLines(manifest.body),
              "kept.txt=" + std::to_string(at(500)) + "\nmarker.txt=" + std::to_string(at(1000)) + "\n");
}

// --- Refusals that end the connection ---

TEST(ServerTest, AConnectionMustGreetWithAKnownToken) {
    struct Case {
        const char* what;
        std::string first;  // the connection's first message
    };
    TestServer server([](ServerConfig& config) { config.limits.refusalDelay = 200ms; });
    server.start();
    const std::string goodToken = server.addToken("laptop");
    const std::string revokedToken = server.addToken("lost phone");
    server.revokeToken("lost phone");
    std::string upperToken = goodToken;
    std::transform(upperToken.begin(), upperToken.end(), upperToken.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });

    const std::vector<Case> cases = {
        {"an unknown token", helloMessage(std::string(64, 'a'), "laptop")},
        {"a revoked token", helloMessage(revokedToken, "lost phone")},
        {"the token in other letter case", helloMessage(upperToken, "laptop")},
        {"no token", R"({"type":"hello","name":"laptop","manifest":{}})"},
        {"a token that is no string", R"({"type":"hello","token":7,"name":"laptop","manifest":{}})"},
        {"a put before the greeting", putMessage("early.txt", at(100), "early")},
        {"text that is not JSON", "hello"},
        {"a greeting without its type", R"({"token":")" + goodToken + R"(","name":"laptop","manifest":{}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WireDevice device(server.port());
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_FALSE(device.send(c.first));
        EXPECT_EQ(device.waitForEnd(), 1008);
        // The same pause for every refusal: how soon it comes tells nothing about the token.
        EXPECT_GE(std::chrono::steady_clock::now() - sent, 200ms);
    }
    EXPECT_EQ(server.stored("team", "early.txt"), "nothing");

    WireDevice laptop(server.port());
    EXPECT_EQ(laptop.greet(goodToken, "laptop"), Lines{});
}

TEST(ServerTest, AMessageOverTheLimitEndsTheConnection) {
    TestServer server([](ServerConfig& config) { config.limits.maxMessage = 64 * 1024; });
    server.start();
    const std::string laptopToken = server.addToken("laptop");
    const std::string deskToken = server.addToken("desk");
    WireDevice desk(server.port()), laptop(server.port());
    desk.greet(deskToken, "desk");
    laptop.greet(laptopToken, "laptop");

    const std::string fits(40 * 1024, 'f');      // about 54 KiB as a put
    const std::string tooLarge(60 * 1024, 't');  // about 80 KiB
    ASSERT_LT(putMessage("fits.bin", at(100), fits).size(), 64u * 1024);
    ASSERT_FALSE(laptop.send(putMessage("fits.bin", at(100), fits)));
    EXPECT_EQ(desk.next(), put("fits.bin", at(100), fits));

    laptop.send(putMessage("too-large.bin", at(100), tooLarge));  // may fail halfway: the server stops reading
    const auto code = laptop.waitForEnd();
    ASSERT_TRUE(code.has_value());
    EXPECT_TRUE(*code == 1009 || *code == 0) << *code;

    // The other device is unaffected, and was not sent the refused file; what had arrived of it
    // is gone.
    EXPECT_EQ(desk.putAndAsk("after.txt", at(200), "after"), put("after.txt", at(200), "after"));
    EXPECT_EQ(server.stored("team", "too-large.bin"), "nothing");
    EXPECT_EQ(stagedFilesOpen(server), 0);
}

// --- Contents on their way out ---

// Files are read from the store a piece at a time: every size about the pieces and base64's
// groups reaches a device whole, forwarded and at its greeting.
TEST(ServerTest, FilesOfEverySizeReachDevicesWhole) {
    TestServer server;
    server.start();
    const std::string token = server.addToken("any");
    WireDevice laptop(server.port()), desk(server.port());
    laptop.greet(token, "laptop");
    desk.greet(token, "desk");
    const std::vector<std::size_t> sizes = {0, 1, 2, 3, 4, 3 * 128 * 1024 - 1, 3 * 128 * 1024 + 1, 3 * 1024 * 1024 + 2};
    Lines sent;
    for (const std::size_t size : sizes) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>(i * 7 + size);
        const std::string path = "file " + std::to_string(size);
        sent.push_back(put(path, at(100), content));
        ASSERT_FALSE(laptop.send(putMessage(path, at(100), content)));
        EXPECT_EQ(desk.next(), sent.back());
    }
    WireDevice phone(server.port());
    EXPECT_EQ(sorted(phone.greet(token, "phone")), sorted(sent));
}

// A content the store cannot open is skipped, as nothing of it went out; one that fails once its
// put has begun ends the connection mid-message, so that no device takes a file it was not sent
// whole. Either way the device is sent the file once it is mended.
TEST(ServerTest, AContentThatCannotBeReadIsNeverSentShort) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
        bool cut;
    };
    const std::vector<Case> cases = {
        {"removed", [](const fs::path& file) { fs::remove(file); }, false},
        {"cut short", [](const fs::path& file) { fs::resize_file(file, 1000); }, false},
        // Opens, and has the size of the file, but fails at the first read.
        {"a folder in its place",
         [](const fs::path& file) {
             fs::remove(file);
             fs::create_directory(file);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server;
        const fs::path probe = server.dataFolder() / "probe";
        fs::create_directory(probe);
        struct stat folder {};
        ASSERT_EQ(::stat(probe.c_str(), &folder), 0);
        const std::string content(static_cast<std::size_t>(folder.st_size), 'b');  // a folder's size
        fs::remove(probe);
        server.seedPut("team", "broken.bin", at(100), content);
        server.seedPut("team", "fine.txt", at(100), "fine");
        server.start();
        const std::string token = server.addToken("any");
        const std::string hash = Sha256::of(content);
        c.spoil(server.dataFolder() / "contents" / hash.substr(0, 2) / hash);

        WireDevice desk(server.port());
        if (c.cut) {
            ASSERT_FALSE(desk.send(helloMessage(token, "desk")));
            while (auto message = desk.next())
                EXPECT_FALSE(message->starts_with("put broken.bin")) << *message;
            EXPECT_EQ(desk.waitForEnd(0ms), 0);  // cut, without a close frame
        } else {
            EXPECT_EQ(desk.greet(token, "desk"), Lines{put("fine.txt", at(100), "fine")});
        }

        server.seedPut("team", "broken.bin", at(200), "mended");
        if (c.cut) {
            WireDevice again(server.port());
            // The mended file may come twice: from the greeting, and forwarded as the change it is.
            const Lines lines = again.greet(token, "desk");
            EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
                      (std::set<std::string>{put("broken.bin", at(200), "mended"), put("fine.txt", at(100), "fine")}));
        } else {
            EXPECT_EQ(desk.next(), put("broken.bin", at(200), "mended"));
        }
    }
}

// A file whose put would pass the largest message a device accepts is never sent, at a greeting
// or forwarded, and holds up nothing else.
TEST(ServerTest, AFileTooLargeForOneMessageIsNeverSent) {
    TestServer server([](ServerConfig& config) { config.limits.maxMessage = 64 * 1024; });
    const std::string tooLarge(60 * 1024, 't');  // about 80 KiB as a put
    server.seedPut("team", "seeded.bin", at(100), tooLarge);
    server.seedPut("team", "small.txt", at(100), "small");
    server.start();
    const std::string token = server.addToken("any");
    WireDevice laptop(server.port()), desk(server.port());
    EXPECT_EQ(laptop.greet(token, "laptop"), Lines{put("small.txt", at(100), "small")});
    desk.greet(token, "desk", {{"small.txt", at(100)}});

    // Recorded beside the server, as a restore is.
    server.seedPut("team", "restored.bin", at(300), tooLarge);
    expectNothingMore(laptop, desk, "after.txt");
    EXPECT_NE(server.stored("team", "restored.bin"), "nothing");
}

// --- Limits on connections ---

TEST(ServerTest, ADeviceThatStopsReadingIsDisconnectedWhileOthersKeepUp) {
    constexpr std::size_t fileSize = 256 * 1024;
    constexpr int files = 40;  // 14 MB as puts: more than the sockets' buffers hold
    // A queued put holds its entry, not its file: a few of them fill this.
    TestServer server([](ServerConfig& config) { config.limits.sendQueueBytes = 4 * 1024; });
    server.start();
    const std::string token = server.addToken("any");
    WireDevice writer(server.port()), reader(server.port());
    WireDevice stalled(server.port(), {.receiveBuffer = 4096});
    writer.greet(token, "writer");
    reader.greet(token, "reader");
    stalled.greet(token, "stalled");
    stalled.pauseReading();

    // One file at a time: changes committed together are queued together, and a burst larger
    // than the bound would cut off a device that reads as well.
    for (int i = 0; i < files; ++i) {
        const std::string content(fileSize, static_cast<char>('a' + i % 26));
        ASSERT_FALSE(writer.send(putMessage("file " + std::to_string(i), at(100), content)));
        ASSERT_EQ(reader.next(), put("file " + std::to_string(i), at(100), content));
    }

    // Whatever had reached the stalled device's socket is still there to read, and then the end.
    stalled.startReading();
    int delivered = 0;
    while (auto message = stalled.next())
        delivered += message->starts_with("put file ") ? 1 : 0;
    const auto code = stalled.waitForEnd(0ms);
    ASSERT_TRUE(code.has_value()) << "still connected after " << delivered << " files";
    EXPECT_TRUE(*code == 1013 || *code == 0) << *code;
    EXPECT_LT(delivered, files);

    // It catches up through its next greeting, which sends the files as its queue drains.
    WireDevice again(server.port());
    EXPECT_EQ(again.greet(token, "stalled").size(), static_cast<std::size_t>(files));
}

TEST(ServerTest, ASpaceTakesNoMoreThanItsConnectionLimit) {
    TestServer server([](ServerConfig& config) { config.limits.maxConnectionsPerSpace = 2; });
    server.start();
    const std::string token = server.addToken("team device");
    const std::string otherToken = server.addToken("other device", "elsewhere");
    auto first = std::make_unique<WireDevice>(server.port());
    WireDevice second(server.port());
    first->greet(token, "first");
    second.greet(token, "second");

    WireDevice third(server.port());
    ASSERT_FALSE(third.send(helloMessage(token, "third")));
    EXPECT_EQ(third.waitForEnd(), 1013);
    WireDevice elsewhere(server.port());
    EXPECT_EQ(elsewhere.greet(otherToken, "elsewhere"), Lines{});

    // A device that leaves makes room.
    first->close();
    first.reset();
    EXPECT_TRUE(zarnith::testing::eventually(
        [&] {
            WireDevice fourth(server.port());
            fourth.send(helloMessage(token, "fourth", {{"anything.txt", 1}}));
            return fourth.next() == "request [anything.txt]";
        },
        eventTimeout));
}

TEST(ServerTest, SilentConnectionsAreDropped) {
    TestServer server([](ServerConfig& config) {
        config.limits.handshakeTimeout = 1s;
        config.limits.idleTimeout = 1s;
    });
    server.start();
    const std::string token = server.addToken("any");

    // A TCP connection that never starts HTTP.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket silent(io);
    silent.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    EXPECT_TRUE(waitForPeerHangUp(silent.native_handle()));

    // A device that greets and then never reads again, so its pings go unanswered; one that
    // answers them stays, however quiet.
    WireDevice quiet(server.port());
    quiet.greet(token, "quiet");
    WireDevice deaf(server.port(), {.reading = false});
    ASSERT_FALSE(deaf.send(helloMessage(token, "deaf")));
    EXPECT_TRUE(waitForPeerHangUp(deaf.nativeHandle()));
    EXPECT_EQ(quiet.putAndAsk("still here.txt", at(200), "yes"), put("still here.txt", at(200), "yes"));
}

TEST(ServerTest, StoppingClosesEveryDeviceWithGoingAway) {
    TestServer server;
    server.start();
    const std::string token = server.addToken("team device");
    const std::string otherToken = server.addToken("other device", "elsewhere");
    WireDevice laptop(server.port()), stranger(server.port());
    laptop.greet(token, "laptop");
    stranger.greet(otherToken, "stranger");

    server.stop();  // returns once the server's thread has ended
    EXPECT_EQ(laptop.waitForEnd(), 1001);
    EXPECT_EQ(stranger.waitForEnd(), 1001);
}

// --- The manifest endpoint ---

TEST(ServerTest, TheManifestNeedsTheBearerTokenOfASpace) {
    TestServer server;
    server.start();
    const std::string token = server.addToken("laptop");
    const std::string revoked = server.addToken("old");
    server.revokeToken("old");
    struct Case {
        const char* what;
        std::string authorization;  // empty: no header
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"the token", "Bearer " + token, 200},
        {"the scheme in other letter case", "bEARER " + token, 200},
        {"whitespace around", " \t Bearer " + token + " \t", 200},
        {"more spaces between", "Bearer   " + token, 200},
        {"a tab between", "Bearer\t" + token, 200},
        {"no header", "", 401},
        {"an unknown token", "Bearer " + std::string(64, '0'), 401},
        {"a revoked token", "Bearer " + revoked, 401},
        {"another scheme", "Basic " + token, 401},
        {"the token alone", token, 401},
        {"the scheme alone", "Bearer", 401},
        {"the scheme and spaces", "Bearer   ", 401},
        {"the token cut short", "Bearer " + token.substr(0, 63), 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpAnswer answer = httpGet(manifestUrl(server.port()), c.authorization);
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(answer.body, "{}");
        }
    }
}

// The HTTP side takes what its routes take: the methods they name, a body no larger than they
// read. Anything else is answered without reaching a route, or not read at all.
TEST(ServerTest, HttpRequestsAreAnsweredByRouteMethodAndBody) {
    TestServer server;
    server.start();
    struct Case {
        const char* what;
        std::string request;
        std::string statusLine;  // empty: closed unanswered
        std::string body;
    };
    const std::string close = " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n";
    const std::vector<Case> cases = {
        {"the health check", "GET /healthz" + close + "\r\n", "HTTP/1.1 200 OK", "ok\n"},
        {"a route's target by another method", "POST /files?format=manifest" + close + "Content-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", "GET only\n"},
        {"a method no route takes", "DELETE /anything" + close + "\r\n", "HTTP/1.1 405 Method Not Allowed",
         "GET only\n"},
        {"a target no route serves", "GET /anything" + close + "\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
        {"a target that is no path", "GET anything" + close + "\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
        {"a body where the route reads none", "GET /healthz" + close + "Content-Length: 4\r\n\r\nbody", "", ""},
        {"a chunked body where the route reads none",
         "GET /healthz" + close + "Transfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = exchange(server.port(), c.request);
        if (c.statusLine.empty()) {
            EXPECT_EQ(answer, "");
            continue;
        }
        EXPECT_TRUE(answer.starts_with(c.statusLine + "\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
    }
}

TEST(ServerTest, TheManifestListsTheLiveFilesOfTheTokensSpace) {
    TestServer server;
    server.seedPut("team", "a.txt", at(100), "a");
    server.seedPut("team", "sub/b.txt", at(200), "b");
    server.seedPut("team", "deleted.txt", at(100), "gone");
    server.seedDelete("team", "deleted.txt", at(300));
    server.seedPut("elsewhere", "secret.txt", at(100), "secret");
    server.start();
    const std::string token = server.addToken("laptop", "team");
    const std::string otherToken = server.addToken("stranger", "elsewhere");
    const std::string teamLines = "a.txt=" + std::to_string(at(100)) + "\nsub/b.txt=" + std::to_string(at(200)) + "\n";

    struct Case {
        std::string target;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"/files?format=manifest", 200},
        {"/team/files?format=manifest", 200},
        {"/a/b/c/files?format=manifest", 200},
        {"/files?other=1&format=manifest", 200},
        {"/files", 404},
        {"/files?format=list", 404},
        {"/nothing?format=manifest", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpAnswer answer = httpGet(manifestUrl(server.port(), c.target), "Bearer " + token);
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(manifestLines(answer.body), teamLines);
        }
    }
    EXPECT_EQ(manifestLines(httpGet(manifestUrl(server.port()), "Bearer " + otherToken).body),
              "secret.txt=" + std::to_string(at(100)) + "\n");

    // The WebSocket answers under a prefix as well, and a change shows in the manifest at once.
    WireDevice device(server.port(), {.target = "/team/ws"});
    device.greet(token, "laptop", {{"a.txt", at(100)}, {"sub/b.txt", at(200)}});
    ASSERT_EQ(device.putAndAsk("a.txt", at(400), "a2"), put("a.txt", at(400), "a2"));
    EXPECT_EQ(manifestLines(httpGet(manifestUrl(server.port()), "Bearer " + token).body),
              "a.txt=" + std::to_string(at(400)) + "\nsub/b.txt=" + std::to_string(at(200)) + "\n");
}

// --- TLS ---

TEST(ServerTest, ServesWebSocketAndManifestOverTls) {
    zarnith::testing::TempDir files;
    const auto certificates = zarnith::testing::makeTestCertificates();
    zarnith::testing::writeFile(files / "server.pem", certificates.serverCertificatePem);
    zarnith::testing::writeFile(files / "server.key", certificates.serverKeyPem);
    zarnith::testing::writeFile(files / "ca.pem", certificates.caPem);
    TestServer server([&](ServerConfig& config) {
        config.tlsCertificate = files / "server.pem";
        config.tlsKey = files / "server.key";
    });
    server.seedPut("team", "a.txt", at(100), "over tls");
    server.start();
    const std::string token = server.addToken("laptop");
    TransportOptions trusting;
    trusting.extraCertificateAuthorityFile = (files / "ca.pem").string();
    const std::string host = "localhost:" + std::to_string(server.port());

    auto socket = openWebSocket(sharedWorkerPool().get_executor(),
                                boost::urls::parse_uri("wss://" + host + "/ws").value(), trusting);
    ASSERT_FALSE(await(socket->sendText(helloMessage(token, "laptop"))));
    auto first = await(socket->receive());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(describe(first->payload), put("a.txt", at(100), "over tls"));
    socket->close();

    const HttpAnswer answer = httpGet("https://" + host + "/files?format=manifest", "Bearer " + token, trusting);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(manifestLines(answer.body), "a.txt=" + std::to_string(at(100)) + "\n");

    // Nothing is served in the clear on that port.
    EXPECT_ANY_THROW(WireDevice plain(server.port()));
}

}  // namespace
}  // namespace zarnith::server::testing
