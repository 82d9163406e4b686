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
    boost::system::error_code error;
    boost::json::value json = boost::json::parse(text, error);
    if (error)
        return std::error_code(error);
    ParsedMessage expected{std::move(json), std::nullopt};
    if (auto* object = expected.json.if_object()) {
        if (auto* data = object->if_contains("data"); data && data->is_string()) {
            if (auto bytes = Base64::decode(std::string_view(data->get_string().data(), data->get_string().size()))) {
                std::string hash = Sha256::of(*bytes);
                expected.data = FileContent{std::move(*bytes), std::move(hash)};
            }
            *data = boost::json::string();
        }
    }
    return expected;
}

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

const std::vector<std::string> messages = {
    R"({"type":"put","path":"a.txt","mtime_ns":1,"hash":"x","data":"aGVsbG8="})",
    R"({"data":"aGVsbG8=","type":"put"})",
    R"({"type":"put","data":""})",
    R"({"type":"put","data":"not base64!"})",
    R"({"type":"put","data":"aGVs\u0062G8="})",          // an escape inside the data
    R"({"type":"put","d\u0061ta":"aGVsbG8="})",           // an escape inside the key
    R"({"type":"put","data":"aGVsbG8=","data":"Zm9v"})",  // the last of two wins
    R"({"type":"put","data":"aGVsbG8=","data":7})",
    R"({"type":"put","data":7,"data":"Zm9v"})",
    R"({"type":"put","data":{"data":"Zm9v"}})",           // not top-level: stays as it is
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

TEST(ServerMessageTest, ReadsAsParsingTheWholeTextWouldWhereverThePiecesBreak) {
    for (const std::string& text : messages) {
        SCOPED_TRACE(text);
        const auto expected = expectedFor(text);
        expectSame(MessageReader::read(text), expected);
        for (std::size_t at = 0; at <= text.size(); ++at) {
            SCOPED_TRACE(at);
            MessageReader reader;
            reader.append(std::string_view(text).substr(0, at), text.size() - at);
            reader.append(std::string_view(text).substr(at), 0);
            expectSame(reader.finish(), expected);
        }
    }
}

TEST(ServerMessageTest, LargeDataArrivingInSmallPiecesIsDecodedWhole) {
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
    EXPECT_EQ(read->json.at("data"), "");
}

}  // namespace
}  // namespace zarnith
