// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/Base64.h"

namespace zarnith {
namespace {

using namespace std::string_literals;

TEST(Base64Test, EncodesTheStandardVectors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
        {"\0\0\0"s, "AAAA"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Base64::encode(bytes), text);
        EXPECT_EQ(Base64::decode(text), bytes);
    }
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 200; ++length) {
        std::string bytes(length, '\0');
        for (auto& b : bytes)
            b = static_cast<char>(random());
        const std::string text = Base64::encode(bytes);
        ASSERT_EQ(text.size(), (length + 2) / 3 * 4);
        ASSERT_EQ(Base64::decode(text), bytes) << "length " << length;
    }
}

TEST(Base64Test, RefusesEverythingButTheAlphabetAndItsPadding) {
    const std::vector<std::string> refused = {
        "Zg",        // padding missing
        "Zm8",       // padding missing
        "Z",         // a single character holds no whole byte
        "Zg=",       // padding short
        "Zg===",     // padding too long
        "Zm9v=",     // padding where none is called for
        "Z===",      // three padding characters
        "====",      // nothing but padding
        "Zg==Zm8=",  // padding in the middle
        "Zm=v",      // padding inside a group
        "Zm9v\n",    // line break
        "Zm9v\r\nYmFy",
        " Zm9v",  // surrounding whitespace
        "Zm9v ",
        "Zm 9v",
        "Zm9-",  // the URL-safe alphabet is another alphabet
        "Zm9_",
        "Zm9v\0AAA"s,   // NUL
        "Zm9\xc3\xa9",  // non-ASCII
        "Zm9.",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Base64::decode(text), std::nullopt);
    }
}

TEST(Base64Test, BadCharacterIsFoundInAnyGroupOfALongText) {
    const std::string text = Base64::encode(std::string(3000, 'x'));
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{1997}, text.size() - 1}) {
        std::string broken = text;
        broken[at] = '*';
        EXPECT_EQ(Base64::decode(broken), std::nullopt) << "at " << at;
    }
}

// Text that arrives in pieces decodes as it would whole, wherever the pieces break.
TEST(Base64Test, DecoderAgreesWithDecodeAtEveryBreak) {
    const std::vector<std::string> texts = {"",     "Zg==", "Zm8=",     "Zm9vYmFy", "Zm9vYg==", "Zg==Zm8=",
                                            "Zm=v", "Zm9",  "Zm9v*AAA", "Zm9vYmF=", "Zh==",     "AAAAAAAAAAAA="};
    for (const auto& text : texts) {
        for (std::size_t first = 0; first <= text.size(); ++first) {
            for (std::size_t second = first; second <= text.size(); ++second) {
                SCOPED_TRACE(text + " broken at " + std::to_string(first) + " and " + std::to_string(second));
                Base64::Decoder decoder;
                decoder.append(std::string_view(text).substr(0, first));
                decoder.append(std::string_view(text).substr(first, second - first));
                decoder.append(std::string_view(text).substr(second));
                EXPECT_EQ(decoder.finish(), Base64::decode(text));
            }
        }
    }
}

// Bits below the last whole byte are dropped, not checked: "Zh==" is read as "f" like "Zg==".
TEST(Base64Test, UnusedTrailingBitsAreIgnored) {
    EXPECT_EQ(Base64::decode("Zh=="), "f");
    EXPECT_EQ(Base64::decode("Zm9="), "fo");
}

}  // namespace
}  // namespace zarnith
