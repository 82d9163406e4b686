// SPDX-License-Identifier: Apache-2.0
// The strict base64 decoder against a plain reference, and both round trips.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "protocol/Base64.h"

namespace {

// Maps one character of the standard alphabet to its 6-bit value, so 'a' gives 26 and '/' gives
// 63; '=', URL-safe characters and whitespace give -1.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Written for clarity, not speed: whole groups of four, "=" only as the last one or two
// characters, and the unused low bits of a padded group dropped.
std::optional<std::string> referenceDecode(std::string_view text) {
    // Empty text passes this check and decodes to an empty string.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    // At most two trailing "=" count as padding; any further "=" stays in the body, where sextet
    // rejects it.
    while (padding < text.size() && padding < 2 && text[text.size() - 1 - padding] == '=')
        ++padding;
    std::string bytes;
    std::uint32_t bits = 0;
    int bitCount = 0;
    // Bits gather six at a time, and a byte is emitted as soon as eight are held. For example,
    // "TQ==" gathers 12 bits and emits one byte, 0x4d, dropping the 4 low bits unchecked. Masking
    // each byte lets the 32-bit accumulator overflow harmlessly.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int value = sextet(text[i]);
        if (value < 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            bytes.push_back(static_cast<char>((bits >> bitCount) & 0xff));
        }
    }
    return bytes;
}

// Lowercase hex of the input lets a failing input be printed whole, including NUL and other
// nonprinting bytes.
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarnith;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::optional<std::string> decoded = Base64::decode(input);
    const std::optional<std::string> expected = referenceDecode(input);
    // Both decoders must accept and reject exactly the same texts.
    FUZZ_CHECK(decoded.has_value() == expected.has_value(), "accepts differently from the reference: " + hex(input));
    if (decoded) {
        FUZZ_CHECK(*decoded == *expected, "decodes differently from the reference: " + hex(input));
        const std::string again = Base64::encode(*decoded);
        // Only the dropped low bits of the last character before the padding may differ.
        FUZZ_CHECK(again.size() == input.size(), "re-encoding changes the length: " + hex(input));
        // This counts the positions where the re-encoding differs from the input.
        std::size_t differing = 0;
        for (std::size_t i = 0; i < again.size(); ++i)
            differing += again[i] != input[i];
        FUZZ_CHECK(differing <= 1, "re-encoding differs in more than the last bits: " + hex(input));
        FUZZ_CHECK(Base64::decode(again) == decoded, "re-encoded text decodes differently: " + hex(input));
    }

    // The other direction: any byte string must encode to the predicted size and decode back
    // exactly.
    const std::string encoded = Base64::encode(input);
    FUZZ_CHECK(encoded.size() == Base64::encodedSize(input.size()), "encoded size: " + hex(input));
    FUZZ_CHECK(Base64::decode(encoded) == std::optional<std::string>(std::string(input)),
               "bytes do not survive a round trip: " + hex(input));
    std::string appended = "prefix";
    Base64::appendEncoded(appended, input);
    // appendEncoded must keep the existing prefix and add exactly what encode returns.
    FUZZ_CHECK(appended == "prefix" + encoded, "appending differs from encoding: " + hex(input));
    return 0;
}
