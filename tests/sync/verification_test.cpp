#include <gtest/gtest.h>

#include "protocol/ServerManifest.h"
#include "protocol/ZarnithError.h"

namespace zarnith {
namespace {

TEST(ServerManifestAddressTest, DerivedFromTheSyncAddress) {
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
    EXPECT_EQ(ServerManifest::addressFor("ws://bad host/ws").error(), make_error_code(ZarnithError::badPath));
}

TEST(ServerManifestReadTest, MembersOfEveryType) {
    const auto manifest = ServerManifest::read(R"({
        "int": 1700000000000000000, "fraction": 12.9, "negative": -12.9, "true": true, "false": false,
        "digits": "42", "plus": "+7", "minus": "-7", "empty": "", "word": "abc", "spaced": " 1",
        "huge": "9223372036854775808", "hugeNumber": 9223372036854775808, "null": null, "list": [1], "object": {}
    })");
    ASSERT_TRUE(manifest.ok());
    const Manifest expected = {{"int", 1700000000000000000}, {"fraction", 12}, {"negative", -12}, {"true", 1},
                               {"false", 0}, {"digits", 42}, {"plus", 7}, {"minus", -7}};
    EXPECT_EQ(*manifest, expected);
}

TEST(ServerManifestReadTest, BodiesThatAreNoManifest) {
    EXPECT_EQ(ServerManifest::read("[1,2]").error(), make_error_code(ZarnithError::badMessage));
    for (const char* body : {"", "garbage", "\"text\"", "12", "null", "{\"a\":"}) {
        SCOPED_TRACE(body);
        const auto manifest = ServerManifest::read(body);
        ASSERT_FALSE(manifest.ok());
        EXPECT_NE(manifest.error().category(), zarnithErrorCategory());
        EXPECT_FALSE(manifest.error().message().empty());
    }
}

}  // namespace
}  // namespace zarnith
