// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "protocol/Base64.h"
#include "protocol/Extensions.h"
#include "protocol/MessageReader.h"
#include "protocol/Messages.h"
#include "protocol/Sha256.h"

namespace zarnith {
namespace {

using Messages::VersionMember;

// Sixty-four lowercase characters: the only hash form the readers below accept, since
// RecordedIsReadStrictly refuses the same length in upper case and one character fewer.
const std::string hashA(64, 'a');

// Uses the throwing overloads of boost::json, so text that is not a JSON object ends the test with
// an exception; callers therefore wrap every value under test in a whole object.
boost::json::object objectOf(const std::string& text) { return boost::json::parse(text).as_object(); }

// Pulls pieces until the source reports no more; the piece handed over with that final false is
// still appended, so a source may give its tail and its end in one call. An error also stops the
// loop after failing the expectation, and the short text then fails the comparison too.
std::string drainVersionedPut(MessageSource& source) {
    std::string text, piece;
    for (bool more = true; more;) {
        const Result<bool> next = source.next(piece);
        EXPECT_TRUE(next.ok()) << next.error().message();
        more = next && *next;
        text += piece;
    }
    return text;
}

// The programs compute sizes and write heads without a JSON writer: every byte is pinned here.
TEST(ExtensionMessagesTest, EachMessageIsWrittenByteForByte) {
    Messages::KnownPaths known;
    // An entry pairs a version with a hash, the unused one left as 0 or empty; the quotes in the
    // name check that keys of "known" are escaped like any JSON string.
    known["a/\"q\".txt"] = {7, ""};
    struct Case {
        std::string built;
        std::string expected;
    };
    // Member order matters here. putText writes the hash before the data, while the opening and
    // closing pieces write it after. A deletion repeats its time as delete_ns and mtime_ns.
    // recorded(..) becomes "version" and replacing(..) becomes "replaces", which may be 0. A
    // recorded entry without a hash says "deleted":true instead. An offer lists names sorted, so
    // zeta comes last although it was given first. A take with no extensions leaves "known" out
    // even when there are entries, while with spoken() it writes "known", as {} when empty.
    const std::vector<Case> cases = {
        {Messages::putText("d/é.txt", -5, VersionMember::recorded(42), hashA, "hi!"),
         R"({"type":"put","path":"d/é.txt","mtime_ns":-5,"version":42,"hash":")" + hashA + R"(","data":"aGkh"})"},
        {Messages::putText("p", 7, VersionMember::replacing(0), hashA, ""),
         R"({"type":"put","path":"p","mtime_ns":7,"replaces":0,"hash":")" + hashA + R"(","data":""})"},
        {Messages::putOpeningBeforeData("p\\q", 1, VersionMember::replacing(9'007'199'254'740'991)) +
             Base64::encode("abc") + Messages::putClosingAfterData(hashA),
         R"({"type":"put","path":"p\\q","mtime_ns":1,"replaces":9007199254740991,"data":"YWJj","hash":")" + hashA +
             R"("})"},
        {Messages::deletion("x/\"q\".txt", 42, VersionMember::recorded(3)),
         R"({"type":"delete","path":"x/\"q\".txt","delete_ns":42,"mtime_ns":42,"version":3})"},
        {Messages::deletion("x", -1, VersionMember::replacing(12)),
         R"({"type":"delete","path":"x","delete_ns":-1,"mtime_ns":-1,"replaces":12})"},
        {Messages::recorded({"a b/c", 5, 1'700'000'000'123'456'768, hashA}),
         R"({"type":"recorded","path":"a b/c","version":5,"mtime_ns":1700000000123456768,"hash":")" + hashA + R"("})"},
        {Messages::recorded({"gone", 6, 9, std::nullopt}),
         R"({"type":"recorded","path":"gone","version":6,"mtime_ns":9,"deleted":true})"},
        {Extensions::offer(Extensions::spoken()), R"({"type":"offer","extensions":{"versions":1}})"},
        {Extensions::offer({{"zeta", 3}, {"blocks", 2}, {"versions", 1}}),
         R"({"type":"offer","extensions":{"blocks":2,"versions":1,"zeta":3}})"},
        {Extensions::agreed({}), R"({"type":"agreed","extensions":{}})"},
        {Extensions::take({}, known), R"({"type":"take","extensions":{}})"},
        {Extensions::take(Extensions::spoken(), known),
         R"({"type":"take","extensions":{"versions":1},"known":{"a/\"q\".txt":7}})"},
        {Extensions::take(Extensions::spoken(), {}), R"({"type":"take","extensions":{"versions":1},"known":{}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.built, c.expected);
    }
}

// Three ways of producing one versioned put must agree: the whole text, the pieces drained from
// the streaming source, and the size computed without writing anything. The plain reader must then
// take the content, path and time from it as it would from an unversioned put.
TEST(ExtensionMessagesTest, StreamedVersionedPutMatchesItsTextAndSize) {
    for (const VersionMember member :
         {VersionMember::recorded(1), VersionMember::replacing(0), VersionMember::recorded(Messages::largestVersion)}) {
        // 393'216 and 393'217 are one byte apart, so an off-by-one at that size shows on one of
        // them.
        for (const std::size_t size : {0u, 1u, 393'216u, 393'217u}) {
            SCOPED_TRACE(std::to_string(member.value) + " " + std::to_string(size));
            std::string bytes(size, '\0');
            for (std::size_t i = 0; i < size; ++i)
                bytes[i] = static_cast<char>(i * 7919 % 251);
            const std::string whole = Messages::putText("d/f.bin", -3, member, hashA, bytes);
            auto source = Messages::put("d/f.bin", -3, member, hashA, std::make_shared<const std::string>(bytes));
            EXPECT_EQ(drainVersionedPut(*source), whole);
            // putSize sees only the content length, so it must count the base64 and the escaped
            // head without the bytes.
            EXPECT_EQ(Messages::putSize("d/f.bin", -3, member, hashA, size), whole.size());
            // What the plain reading takes from it is the plain put's.
            const auto read = MessageReader::read(whole);
            ASSERT_TRUE(read) << read.error().message();
            ASSERT_TRUE(read->data);
            EXPECT_EQ(read->data->hash, Sha256::of(bytes));
            const boost::json::object& object = read->json.as_object();
            EXPECT_EQ(Messages::stringMember(object, "path"), "d/f.bin");
            EXPECT_EQ(Messages::readMtime(object).value(), -3);
        }
    }
}

// For each member and limit, the returned length n must give a put no larger than the limit, while
// n+1 overshoots it. The limits 1,000 to 1,003 are consecutive, so base64's four characters per
// three bytes are met at every remainder. largestPutContent takes no hash, so the checks use the
// 64-character hashA.
TEST(ExtensionMessagesTest, LargestVersionedPutContentIsTheLastThatFits) {
    for (const VersionMember member : {VersionMember::recorded(1), VersionMember::replacing(0),
                                       VersionMember::replacing(Messages::largestVersion)}) {
        for (const std::uint64_t limit : {268'435'456ull, 1'000ull, 1'001ull, 1'002ull, 1'003ull}) {
            SCOPED_TRACE(std::to_string(member.value) + " " + std::to_string(limit));
            const std::uint64_t largest =
                Messages::largestPutContent("a/é.bin", 1'700'000'000'000'000'000, member, limit);
            EXPECT_LE(Messages::putSize("a/é.bin", 1'700'000'000'000'000'000, member, hashA, largest), limit);
            EXPECT_GT(Messages::putSize("a/é.bin", 1'700'000'000'000'000'000, member, hashA, largest + 1), limit);
        }
    }
    // A limit too small for any put also yields 0, so a result of 0 alone does not show that an
    // empty file fits.
    EXPECT_EQ(Messages::largestPutContent("a", 1, VersionMember::recorded(1), 10), 0u);
}

// Both readers need a JSON integer no larger than largestVersion. "version" also needs at least 1,
// while "replaces" takes 0, and "-0" reads as replaces 0 but is refused as a version. Decimals
// such as 1.0 and 1e2, larger integers, strings, booleans, null and arrays are refused by both.
TEST(ExtensionMessagesTest, VersionsAreJsonIntegersInTheirRange) {
    struct Case {
        std::string value;
        std::optional<std::int64_t> version;   // as "version"
        std::optional<std::int64_t> replaces;  // as "replaces"
    };
    const std::vector<Case> cases = {
        {"1", 1, 1},
        {"0", std::nullopt, 0},
        {"-0", std::nullopt, 0},
        {"-1", std::nullopt, std::nullopt},
        {"9007199254740991", Messages::largestVersion, Messages::largestVersion},
        {"9007199254740992", std::nullopt, std::nullopt},
        {"9223372036854775807", std::nullopt, std::nullopt},
        {"18446744073709551615", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {"1e2", std::nullopt, std::nullopt},
        {"\"5\"", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"[5]", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const auto version = Messages::readVersion(objectOf(R"({"version":)" + c.value + "}"));
        const auto replaces = Messages::readReplaces(objectOf(R"({"replaces":)" + c.value + "}"));
        EXPECT_EQ(version ? std::optional(*version) : std::nullopt, c.version);
        EXPECT_EQ(replaces ? std::optional(*replaces) : std::nullopt, c.replaces);
    }
    // Each reader looks only at its own member and ignores the other's.
    EXPECT_FALSE(Messages::readVersion(objectOf(R"({"replaces":3})")));
    EXPECT_FALSE(Messages::readReplaces(objectOf(R"({"version":3})")));
}

TEST(ExtensionMessagesTest, RecordedIsReadStrictly) {
    // A valid head shared by the first cases, each of which then adds a hash, a deletion, both or
    // neither.
    const std::string file = R"("type":"recorded","path":"a.txt","version":5,"mtime_ns":-9)";
    struct Case {
        std::string json;
        std::optional<Messages::Recorded> read;
    };
    // A recorded message needs exactly one of a 64-character lowercase hash or "deleted":true, a
    // path the rules accept, a version of at least 1, and an mtime_ns that is a JSON integer
    // within int64. readMtime in the plain tests truncates 1.9 and reads true as 1, but here 1.5,
    // true and "1" each refuse the whole message.
    const std::vector<Case> cases = {
        {"{" + file + R"(,"hash":")" + hashA + "\"}", Messages::Recorded{"a.txt", 5, -9, hashA}},
        {"{" + file + R"(,"deleted":true})", Messages::Recorded{"a.txt", 5, -9, std::nullopt}},
        {"{" + file + R"(,"hash":")" + hashA + R"(","deleted":true})", std::nullopt},
        {"{" + file + "}", std::nullopt},
        {"{" + file + R"(,"deleted":false})", std::nullopt},
        {"{" + file + R"(,"deleted":1})", std::nullopt},
        {"{" + file + R"(,"hash":")" + std::string(64, 'A') + "\"}", std::nullopt},
        {"{" + file + R"(,"hash":")" + std::string(63, 'a') + "\"}", std::nullopt},
        {"{" + file + R"(,"hash":null})", std::nullopt},
        {R"({"path":"../a","version":5,"mtime_ns":1,"deleted":true})", std::nullopt},
        {R"({"path":"d/.DS_Store","version":5,"mtime_ns":1,"deleted":true})", std::nullopt},
        {R"({"path":5,"version":5,"mtime_ns":1,"deleted":true})", std::nullopt},
        {R"({"path":"a","version":0,"mtime_ns":1,"deleted":true})", std::nullopt},
        {R"({"path":"a","mtime_ns":1,"deleted":true})", std::nullopt},
        {R"({"path":"a","version":1,"mtime_ns":1.5,"deleted":true})", std::nullopt},
        {R"({"path":"a","version":1,"mtime_ns":"1","deleted":true})", std::nullopt},
        {R"({"path":"a","version":1,"mtime_ns":true,"deleted":true})", std::nullopt},
        {R"({"path":"a","version":1,"mtime_ns":9223372036854775808,"deleted":true})", std::nullopt},
        {R"({"path":"a","version":1,"deleted":true})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto read = Messages::readRecorded(objectOf(c.json));
        // Asserting stops at a case whose acceptance differs, since its expected value may then be
        // empty and cannot be dereferenced.
        ASSERT_EQ(read.ok(), c.read.has_value());
        if (read) {
            EXPECT_EQ(*read, *c.read);
            // What is read is what the message says: writing it again reads the same.
            EXPECT_EQ(Messages::readRecorded(objectOf(Messages::recorded(*read))).value(), *read);
        }
    }
}

TEST(ExtensionMessagesTest, KnownPathsKeepOnlyWhatIsOfTheirForm) {
    // A bad entry is dropped on its own. Negatives, values beyond largestVersion, 1.0, booleans,
    // null, hashes that are not 64 lowercase characters, and paths the rules refuse all vanish,
    // while version 0 and a well-formed hash stay.
    const std::string text = R"({"known":{)"
                             R"("v.txt":12,"none.txt":0,"h.txt":")" +
                             hashA +
                             R"(",)"
                             R"("neg.txt":-1,"big.txt":9007199254740992,"frac.txt":1.0,"bool.txt":true,)"
                             R"("upper.txt":")" +
                             std::string(64, 'A') +
                             R"(","short.txt":"abc","null.txt":null,)"
                             R"("../up.txt":1,"d/.DS_Store":1,"":1,)"
                             "\"caf\xc3\xa9.txt\":1,\"cafe\xcc\x81.txt\":2}}";
    const auto known = Messages::readKnown(objectOf(text));
    ASSERT_TRUE(known) << known.error().message();
    // A hash entry reads as version 0 with that hash; a number reads as that version with no hash.
    Messages::KnownPaths expected;
    expected["v.txt"] = {12, ""};
    expected["none.txt"] = {0, ""};
    expected["h.txt"] = {0, hashA};
    // Two spellings of one name are one path; the later says what the device holds.
    expected["caf\xc3\xa9.txt"] = {2, ""};
    // The merged entry is keyed by the precomposed spelling, although its value came from the
    // decomposed one.
    EXPECT_EQ(*known, expected);

    // Without an object under "known" the read fails outright rather than giving an empty list.
    EXPECT_FALSE(Messages::readKnown(objectOf(R"({})")));
    EXPECT_FALSE(Messages::readKnown(objectOf(R"({"known":[]})")));
    EXPECT_FALSE(Messages::readKnown(objectOf(R"({"known":"a"})")));
    const auto three = objectOf(R"({"known":{"a":1,"b":2,"c":3}})");
    // The optional second argument caps the entry count, and exactly the cap is still read.
    EXPECT_TRUE(Messages::readKnown(three, 3));
    EXPECT_FALSE(Messages::readKnown(three, 2)) << "a list beyond the limit is refused whole";
}

// Round trip through take: the largest version, a hash entry and a version-0 entry with no hash
// must come back unchanged, along with the extension set.
TEST(ExtensionMessagesTest, TakeUpReadsBackAsWritten) {
    Messages::KnownPaths known;
    known["a.txt"] = {Messages::largestVersion, ""};
    known["dir/b c.txt"] = {0, hashA};
    known["new.txt"] = {0, ""};
    const auto take = objectOf(Extensions::take(Extensions::spoken(), known));
    EXPECT_EQ(Messages::stringMember(take, "type"), "take");
    EXPECT_EQ(Extensions::read(take).value(), Extensions::spoken());
    EXPECT_EQ(Messages::readKnown(take).value(), known);
}

// Bad entries are dropped one by one. A name may have at most 32 characters, and "x-2" passes, but
// upper case, a leading digit, an underscore, a space, a non-ASCII letter or an empty name drops
// it. A revision must be an integer from 1 to 2147483647. Only a missing or non-object
// "extensions" refuses the whole read.
TEST(ExtensionNegotiationTest, ExtensionsKeepOnlyWellFormedNamesAndRevisions) {
    struct Case {
        std::string extensions;
        std::optional<Extensions::Set> read;
    };
    const std::vector<Case> cases = {
        {R"({"versions":1})", Extensions::Set{{"versions", 1}}},
        {R"({"versions":1,"blocks":4,"x-2":2147483647})",
         Extensions::Set{{"versions", 1}, {"blocks", 4}, {"x-2", 2147483647}}},
        {R"({})", Extensions::Set{}},
        {R"({"Versions":1,"1st":1,"":1,"a_b":1,"a b":1,"é":1,"versions":0})", Extensions::Set{}},
        {R"({"versions":-1,"a":1.0,"b":"1","c":true,"d":null,"e":2147483648,"f":1})", Extensions::Set{{"f", 1}}},
        {"{\"" + std::string(32, 'a') + "\":1,\"" + std::string(33, 'b') + "\":1}",
         Extensions::Set{{std::string(32, 'a'), 1}}},
        {R"([])", std::nullopt},
        {R"("versions")", std::nullopt},
        {R"(1)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extensions);
        const auto read = Extensions::read(objectOf(R"({"type":"offer","extensions":)" + c.extensions + "}"));
        ASSERT_EQ(read.ok(), c.read.has_value());
        if (read) {
            EXPECT_EQ(*read, *c.read);
        }
    }
    EXPECT_FALSE(Extensions::read(objectOf(R"({"type":"offer"})")));

    // The count is of members as sent, well-formed or not: a flood is refused whole.
    std::string many;
    // The loop writes members e0 through eN, where N is maxExtensions, one more than allowed;
    // cutting at the last comma drops eN and leaves exactly the maximum.
    for (std::size_t i = 0; i <= Extensions::maxExtensions; ++i)
        many += (many.empty() ? "" : ",") + ("\"e" + std::to_string(i) + "\":1");
    EXPECT_FALSE(Extensions::read(objectOf(R"({"extensions":{)" + many + "}}")));
    const std::string allowed = many.substr(0, many.rfind(','));
    EXPECT_EQ(Extensions::read(objectOf(R"({"extensions":{)" + allowed + "}}"))->size(), Extensions::maxExtensions);
}

// Only names both sides offer survive, each at the lower revision. Versions 3 against 2 gives 2,
// and blocks and other, each offered by one side only, drop out. The result must not depend on
// which side is ours, and the peer must be able to hold to it.
TEST(ExtensionNegotiationTest, WhatIsAgreedIsTheLowerRevisionOfWhatBothName) {
    struct Case {
        Extensions::Set ours;
        Extensions::Set theirs;
        Extensions::Set agreed;
    };
    const std::vector<Case> cases = {
        {{{"versions", 1}}, {{"versions", 1}}, {{"versions", 1}}},
        {{{"versions", 1}}, {{"versions", 7}}, {{"versions", 1}}},
        {{{"versions", 3}, {"blocks", 2}}, {{"versions", 2}, {"other", 1}}, {{"versions", 2}}},
        {{{"versions", 1}}, {}, {}},
        {{}, {{"versions", 1}}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Extensions::common(c.ours, c.theirs), c.agreed);
        EXPECT_EQ(Extensions::common(c.theirs, c.ours), c.agreed);
        EXPECT_TRUE(Extensions::canHoldTo(c.agreed, c.theirs));
    }
}

// An agreement holds only if every name in it was taken up at a revision no lower than agreed.
// Against a taken 2, versions 1 and 2 hold, while versions 3 or any extra name such as blocks does
// not, and an empty agreement holds.
TEST(ExtensionNegotiationTest, ADeviceHoldsOnlyToWhatItTookUp) {
    const Extensions::Set taken = {{"versions", 2}};
    struct Case {
        Extensions::Set agreed;
        bool holds;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{{"versions", 1}}, true},
        {{{"versions", 2}}, true},
        {{{"versions", 3}}, false},
        {{{"versions", 1}, {"blocks", 1}}, false},
        {{{"blocks", 1}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Extensions::agreed(c.agreed));
        EXPECT_EQ(Extensions::canHoldTo(c.agreed, taken), c.holds);
    }
}

}  // namespace
}  // namespace zarnith
