// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "protocol/Base64.h"
#include "protocol/MessageReader.h"
#include "protocol/Sha256.h"

namespace zarnith {
namespace {

// What reading must give: the parsed message, with a top-level "data" string taken out and decoded.
Result<ParsedMessage> expectedFor(const std::string& text) {
    // Parses with an error code rather than throwing, so invalid or truncated text becomes an
    // error whose message the reader's own failure must match.
    boost::system::error_code error;
    boost::json::value json = boost::json::parse(text, error);
    if (error)
        return std::error_code(error);
    ParsedMessage expected{std::move(json), std::nullopt};
    // Only a string "data" directly in a top-level object is taken out; nested ones, arrays and
    // other types stay in the JSON as parsed.
    if (auto* object = expected.json.if_object()) {
        if (auto* data = object->if_contains("data"); data && data->is_string()) {
            // When the string is not valid base64 the content stays absent, yet the member is
            // still blanked below, so the JSON looks the same either way.
            if (auto bytes = Base64::decode(std::string_view(data->get_string().data(), data->get_string().size()))) {
                std::string hash = Sha256::of(*bytes);
                expected.data = FileContent{std::move(*bytes), std::move(hash)};
            }
            *data = boost::json::string();
        }
    }
    return expected;
}

// Errors compare by message text, successes by JSON and then by content bytes and hash.
void expectSame(const Result<ParsedMessage>& read, const Result<ParsedMessage>& expected) {
    ASSERT_EQ(read.ok(), expected.ok());
    if (!read.ok()) {
        EXPECT_EQ(read.error().message(), expected.error().message());
        return;
    }
    EXPECT_EQ(read->json, expected->json);
    ASSERT_EQ(read->data.has_value(), expected->data.has_value());
    if (read->data) {
        EXPECT_EQ(read->data->bytes, expected->data->bytes);
        EXPECT_EQ(read->data->hash, expected->data->hash);
    }
}

// Texts chosen to trip a streaming reader: escapes inside the data and inside its key, repeated
// keys, non-string or nested data, non-object tops, truncation, trailing text, an empty text and a
// byte that is not UTF-8.
const std::vector<std::string> messages = {
    R"({"type":"put","path":"a.txt","mtime_ns":1,"hash":"x","data":"aGVsbG8="})",
    R"({"data":"aGVsbG8=","type":"put"})",
    R"({"type":"put","data":""})",
    R"({"type":"put","data":"not base64!"})",
    R"({"type":"put","data":"aGVs\u0062G8="})",           // an escape inside the data
    R"({"type":"put","d\u0061ta":"aGVsbG8="})",           // an escape inside the key
    R"({"type":"put","data":"aGVsbG8=","data":"Zm9v"})",  // the last of two wins
    R"({"type":"put","data":"aGVsbG8=","data":7})",
    R"({"type":"put","data":7,"data":"Zm9v"})",
    R"({"type":"put","data":{"data":"Zm9v"}})",  // not top-level: stays as it is
    R"({"type":"put","data":["Zm9v"],"x":"y"})",
    R"([{"data":"Zm9v"}])",
    R"({"type":"put","datum":"Zm9v","dat":"Zm9v"})",
    R"({"type":"delete","path":"x","delete_ns":1.5e9,"mtime_ns":-3,"ok":true,"nothing":null})",
    R"("data")",
    R"(42)",
    R"({"type":"put","data":"Zm9v")",  // cut short
    R"({"type":"put"} trailing)",
    R"({"type":"put"}{"type":"put"})",
    R"({"type":"put","data":"Zm9v"} )",
    "",
    "{\"bad\":\"\xff\"}",
};

// Keeps what it is given, or refuses the write numbered `failAt` (counting from 1).
struct CollectingSink final : DataSink {
    std::string bytes;
    int writes = 0;
    int failAt = 0;
    // writes is counted before the check, so failAt 0 never fails and failAt 2 lets exactly the
    // first write through.
    std::error_code write(std::string_view more) override {
        if (++writes == failAt)
            return std::make_error_code(std::errc::no_space_on_device);
        bytes += more;
        return {};
    }
};

// A reader whose data goes to a sink, with the sink's bytes put back where a reader without one
// would have held them, so that both readings compare as one.
Result<ParsedMessage> readThroughSink(std::string_view text, std::size_t at, int& sinksMade) {
    MessageReader reader([&sinksMade]() -> Result<std::shared_ptr<DataSink>> {
        ++sinksMade;
        return std::shared_ptr<DataSink>(std::make_shared<CollectingSink>());
    });
    // The second argument is the number of bytes still to come after this piece; the last piece
    // passes 0.
    reader.append(text.substr(0, at), text.size() - at);
    reader.append(text.substr(at), 0);
    Result<ParsedMessage> read = reader.finish();
    // With a sink, the parsed content keeps only its hash and the bytes live in the sink; copying
    // them back lets expectSame compare this reading with the sink-less one.
    if (read && read->data) {
        EXPECT_FALSE(read->dataWriteError);
        auto* sink = dynamic_cast<CollectingSink*>(read->dataSink.get());
        EXPECT_NE(sink, nullptr);
        EXPECT_TRUE(read->data->bytes.empty());
        if (sink)
            read->data->bytes = sink->bytes;
    } else if (read) {
        EXPECT_EQ(read->dataSink, nullptr) << "a sink without data is let go";
    }
    return read;
}

TEST(ServerMessageTest, ReadsAsParsingTheWholeTextWouldWhereverThePiecesBreak) {
    for (const std::string& text : messages) {
        SCOPED_TRACE(text);
        const auto expected = expectedFor(text);
        expectSame(MessageReader::read(text), expected);
        // at runs through every split, including 0 and the full length, so each message is also
        // read with an empty first or last piece.
        for (std::size_t at = 0; at <= text.size(); ++at) {
            SCOPED_TRACE(at);
            MessageReader reader;
            reader.append(std::string_view(text).substr(0, at), text.size() - at);
            reader.append(std::string_view(text).substr(at), 0);
            expectSame(reader.finish(), expected);
            int sinksMade = 0;
            expectSame(readThroughSink(text, at, sinksMade), expected);
        }
    }
}

TEST(ServerMessageTest, AFailedSinkIsReportedAndTheMessageStillReadToItsEnd) {
    const std::string bytes(100'000, 'z');
    const std::string text = R"({"type":"put","data":")" + Base64::encode(bytes) + R"(","path":"after.bin"})";
    // Covers both ways a sink can fail: the factory refusing to make one, or its second write
    // failing after the first succeeded. Either way the path after the data and the hash over
    // every byte must still come out.
    for (const bool sinkRefused : {false, true}) {
        SCOPED_TRACE(sinkRefused);
        auto sink = std::make_shared<CollectingSink>();
        sink->failAt = 2;
        MessageReader reader([&]() -> Result<std::shared_ptr<DataSink>> {
            if (sinkRefused)
                return std::make_error_code(std::errc::permission_denied);
            return std::shared_ptr<DataSink>(sink);
        });
        // Pieces announce 0 bytes remaining, so the reader cannot rely on that hint to size
        // anything.
        for (std::size_t at = 0; at < text.size(); at += 1000)
            reader.append(std::string_view(text).substr(at, 1000), 0);
        const auto read = reader.finish();
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->json.at("path"), "after.bin");
        ASSERT_TRUE(read->data);
        EXPECT_EQ(read->data->hash, Sha256::of(bytes)) << "the hash still covers every byte";
        EXPECT_EQ(read->dataWriteError, sinkRefused ? std::errc::permission_denied : std::errc::no_space_on_device);
        if (!sinkRefused) {
            EXPECT_EQ(sink->writes, 2) << "nothing is written after a failed write";
        }
    }
}

TEST(ServerMessageTest, LargeDataArrivingInSmallPiecesIsDecodedWhole) {
    // One MiB of patterned bytes, where i=2 gives 262 mod 251 = 11, sent in 4093-byte pieces. 4093
    // is not a multiple of four, so base64 quartets keep falling across piece boundaries.
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 131 % 251);
    const std::string text = R"({"type":"put","path":"big","data":")" + Base64::encode(bytes) + "\"}";
    MessageReader reader;
    for (std::size_t at = 0; at < text.size(); at += 4093)
        reader.append(std::string_view(text).substr(at, 4093), text.size() - std::min(text.size(), at + 4093));
    const auto read = reader.finish();
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_TRUE(read->data);
    EXPECT_TRUE(read->data->bytes == bytes);
    EXPECT_EQ(read->data->hash, Sha256::of(bytes));
    // The decoded content leaves an empty string in place of "data" in the JSON.
    EXPECT_EQ(read->json.at("data"), "");
}

}  // namespace
}  // namespace zarnith
