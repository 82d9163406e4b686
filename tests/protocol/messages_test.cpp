// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "protocol/Base64.h"
#include "protocol/Messages.h"
#include "protocol/PathRules.h"
#include "protocol/ServerManifest.h"

namespace zarnith {
namespace {

// Pulls pieces until the source reports no more, also appending the piece returned together with
// the final false.
std::string drain(MessageSource& source) {
    std::string text, piece;
    bool more = true;
    while (more) {
        const Result<bool> next = source.next(piece);
        EXPECT_TRUE(next.ok()) << next.error().message();
        more = next && *next;
        text += piece;
    }
    return text;
}

// Compared as parsed JSON, so only members and values count here; order and number spelling are
// pinned by the next test. The writers take the hash as given, even a two-character one.
TEST(MessagesTest, EachMessageHasExactlyItsMembers) {
    Manifest manifest;
    manifest["a/é.txt"] = -5;
    manifest["b"] = 1'700'000'000'123'456'768;
    struct Case {
        std::string built;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {Messages::hello("", "Desk", {}), R"({"type":"hello","token":"","name":"Desk","manifest":{}})"},
        {Messages::hello("t\"k", "n", manifest),
         R"({"type":"hello","token":"t\"k","name":"n","manifest":{"a/é.txt":-5,"b":1700000000123456768}})"},
        {Messages::deletion("x/\"q\".txt", 42),
         R"({"type":"delete","path":"x/\"q\".txt","delete_ns":42,"mtime_ns":42})"},
        {Messages::request({"a", "b/c"}), R"({"type":"request","paths":["a","b/c"]})"},
        {Messages::request({}), R"({"type":"request","paths":[]})"},
        {Messages::putText("p", 7, "ab", "hi!"), R"({"type":"put","path":"p","mtime_ns":7,"hash":"ab","data":"aGkh"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.built);
        EXPECT_EQ(boost::json::parse(c.built), boost::json::parse(c.expected));
    }
}

// What peers built to the plain protocol see, byte for byte: the order of members, the number
// forms and the escapes, as docs/protocol.md gives them.
TEST(MessagesTest, TodaysWireIsWrittenByteForByte) {
    Manifest one;
    one["d/é.txt"] = 1'700'000'000'123'456'768;
    const std::string hash(64, 'f');
    struct Case {
        std::string built;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {Messages::hello("", "Desk", {}), R"({"type":"hello","token":"","name":"Desk","manifest":{}})"},
        {Messages::hello("t\"k", "a/b", one),
         R"({"type":"hello","token":"t\"k","name":"a/b","manifest":{"d/é.txt":1700000000123456768}})"},
        {Messages::deletion("x\\y\x01\n\x7f", -42), R"({"type":"delete","path":"x\\y\u0001\n)"
                                                    "\x7f"
                                                    R"(","delete_ns":-42,"mtime_ns":-42})"},
        {Messages::request({"a", "b/c"}), R"({"type":"request","paths":["a","b/c"]})"},
        {Messages::request({}), R"({"type":"request","paths":[]})"},
        {Messages::putText("p", 7, hash, "hi!"),
         R"({"type":"put","path":"p","mtime_ns":7,"hash":")" + hash + R"(","data":"aGkh"})"},
        {Messages::putOpeningBeforeData("p", 7) + "aGkh" + Messages::putClosingAfterData(hash),
         R"({"type":"put","path":"p","mtime_ns":7,"data":"aGkh","hash":")" + hash + R"("})"},
        {ServerManifest::write(one), R"({"d/é.txt":1700000000123456768})"},
        {ServerManifest::write({}), R"({})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.built, c.expected);
    }
}

TEST(MessagesTest, StreamedPutMatchesWholeTextAndItsSize) {
    // Sizes 0 to 3 cover each base64 padding case, and the values around 393'216 catch an
    // off-by-one at that size. The short hash "00ff" is written as given.
    for (const std::size_t size : {0u, 1u, 2u, 3u, 393'215u, 393'216u, 393'217u, 1'000'000u}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 7919 % 251);
        const std::string whole = Messages::putText("d/f.bin", -3, "00ff", bytes);
        auto source = Messages::put("d/f.bin", -3, "00ff", std::make_shared<const std::string>(bytes));
        EXPECT_EQ(drain(*source), whole);
        EXPECT_EQ(Messages::putSize("d/f.bin", -3, "00ff", size), whole.size());
        // Decoding the data member gives back the content, which the size and streaming checks
        // alone would not show.
        EXPECT_EQ(Base64::decode(boost::json::parse(whole).at("data").as_string()), bytes);
    }
}

TEST(MessagesTest, PutWithTheHashLastIsThePutWithItFirst) {
    const std::string bytes = "content \x00\xff of a file";
    const std::string hash(64, 'e');
    const std::string hashLast =
        Messages::putOpeningBeforeData("d/\"q\".bin", -3) + Base64::encode(bytes) + Messages::putClosingAfterData(hash);
    const std::string hashFirst = Messages::putText("d/\"q\".bin", -3, hash, bytes);
    // Equal parsed JSON and equal length show that only the order of the two members differs; the
    // find check confirms that data comes first.
    EXPECT_EQ(boost::json::parse(hashLast), boost::json::parse(hashFirst));
    EXPECT_EQ(hashLast.size(), hashFirst.size());
    EXPECT_LT(hashLast.find("\"data\""), hashLast.find("\"hash\""));
}

TEST(MessagesTest, LargestPutContentIsTheLastThatFits) {
    struct Case {
        std::string path;
        std::int64_t mtime;
        std::uint64_t limit;
    };
    // The cases stress the head's size: a long path with quotes that need escaping and a two-byte
    // é, a nineteen-digit negative time, and four consecutive small limits that land on every
    // base64 remainder.
    const std::vector<Case> cases = {
        {"a", 1, 268'435'456},
        {"a/much/longer/path with \"quotes\" and é.bin", 1'700'000'000'123'456'768, 268'435'456},
        {"x", -1'700'000'000'000'000'000, 1'000},
        {"x", 0, 1'001},
        {"x", 0, 1'002},
        {"x", 0, 1'003},
    };
    const std::string hash(64, '0');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.limit));
        // largestPutContent takes no hash, so the checks use a 64-character one.
        const std::uint64_t largest = Messages::largestPutContent(c.path, c.mtime, c.limit);
        EXPECT_LE(Messages::putSize(c.path, c.mtime, hash, largest), c.limit);
        EXPECT_GT(Messages::putSize(c.path, c.mtime, hash, largest + 1), c.limit);
    }
    // Not even an empty file's put fits.
    EXPECT_EQ(Messages::largestPutContent("a", 1, 10), 0u);
}

// readMtime is lenient: a decimal is truncated toward zero (1.9 gives 1, -1.9 gives -1), true
// reads as 1, and any int64 is accepted. 9223372036854775808, 1e300, strings, null and a missing
// member are refused.
TEST(MessagesTest, TimesReadAsTheProtocolSays) {
    struct Case {
        std::string json;
        std::optional<std::int64_t> time;
    };
    const std::vector<Case> cases = {
        {R"({"mtime_ns":12})", 12},
        {R"({"mtime_ns":-12})", -12},
        {R"({"mtime_ns":1.9})", 1},
        {R"({"mtime_ns":-1.9})", -1},
        {R"({"mtime_ns":true})", 1},
        {R"({"mtime_ns":9223372036854775807})", INT64_MAX},
        {R"({"mtime_ns":9223372036854775808})", std::nullopt},
        {R"({"mtime_ns":1e300})", std::nullopt},
        {R"({"mtime_ns":"12"})", std::nullopt},
        {R"({"mtime_ns":null})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const Result<std::int64_t> read = Messages::readMtime(boost::json::parse(c.json).as_object());
        EXPECT_EQ(read.ok(), c.time.has_value());
        // Values are compared only when both sides accepted; a mismatch in acceptance has already
        // failed just above.
        if (read && c.time) {
            EXPECT_EQ(*read, *c.time);
        }
    }
}

// INT64_MIN and a key made of quotes check that the extreme time and the escaping both survive
// writing and reading.
TEST(MessagesTest, ManifestWrittenIsTheManifestRead) {
    Manifest manifest;
    manifest["a b/c.txt"] = 1;
    manifest["\"quoted\""] = INT64_MIN;
    const Result<Manifest> read = ServerManifest::read(ServerManifest::write(manifest));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, manifest);
}

// A path is refused when it is empty or a lone "/", or when any part is "." or ".." with either
// separator. Names shaped like a.tmp.12, .DS_Store, Desktop.INI, notes.swp and ~$doc.docx are
// refused too, while "..." and "a/b.swpx" pass.
TEST(PathRulesTest, PathsAClientAcceptsFromAServer) {
    struct Case {
        std::string path;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"a.txt", true},
        {"dir/sub/a.txt", true},
        {"...", true},
        {"", false},
        {"/", false},
        {"..", false},
        {"a/../b", false},
        {"..\\x", false},
        {".", false},
        {"a.tmp.12", false},
        {"d/.DS_Store", false},
        {"d/.DS_Store/.", false},
        {"x/Desktop.INI", false},
        {"notes.swp", false},
        {"~$doc.docx", false},
        {"a/b.swpx", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(PathRules::isAcceptedFromServer(c.path), c.accepted);
    }
}

}  // namespace
}  // namespace zarnith
