// SPDX-License-Identifier: Apache-2.0
#include "protocol/Base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace zarnith::Base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12 input bits, so one 3-byte group costs two look-ups.
struct PairTable {
    std::array<char, 2 * 4096> chars{};
    constexpr PairTable() {
        for (int i = 0; i < 4096; ++i) {
            chars[2 * static_cast<std::size_t>(i)] = alphabet[i >> 6];
            chars[2 * static_cast<std::size_t>(i) + 1] = alphabet[i & 63];
        }
    }
};
constexpr PairTable pairs;

// One table per position in a group of four characters, holding the character's six bits already
// shifted into place, so that a group is four look-ups and three ORs. Anything outside the
// alphabet sets a bit above the 24 data bits, which survives the ORs and marks the group bad.
constexpr std::uint32_t invalid = 0x01000000;
struct DecodeTables {
    std::array<std::array<std::uint32_t, 256>, 4> shifted{};
    constexpr DecodeTables() {
        for (auto& table : shifted)
            table.fill(invalid);
        for (std::uint32_t value = 0; value < 64; ++value) {
            const auto c = static_cast<unsigned char>(alphabet[value]);
            shifted[0][c] = value << 18;
            shifted[1][c] = value << 12;
            shifted[2][c] = value << 6;
            shifted[3][c] = value;
        }
    }
};
constexpr DecodeTables decodeTables;

std::uint32_t group(const unsigned char* in) {
    const auto& t = decodeTables.shifted;
    return t[0][in[0]] | t[1][in[1]] | t[2][in[2]] | t[3][in[3]];
}

}  // namespace

std::size_t encodedSize(std::size_t byteCount) { return (byteCount + 2) / 3 * 4; }

std::string encode(std::string_view bytes) {
    std::string text;
    appendEncoded(text, bytes);
    return text;
}

void appendEncoded(std::string& text, std::string_view bytes) {
    const std::size_t whole = bytes.size() / 3;
    const std::size_t start = text.size();
    text.resize(start + encodedSize(bytes.size()), '=');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* out = text.data() + start;
    for (std::size_t i = 0; i < whole; ++i, in += 3, out += 4) {
        const std::uint32_t bits = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        const char* high = &pairs.chars[2 * (bits >> 12)];
        const char* low = &pairs.chars[2 * (bits & 0xfff)];
        out[0] = high[0];
        out[1] = high[1];
        out[2] = low[0];
        out[3] = low[1];
    }
    switch (bytes.size() % 3) {
    case 1:
        out[0] = alphabet[in[0] >> 2];
        out[1] = alphabet[(in[0] & 0x03) << 4];
        break;
    case 2:
        out[0] = alphabet[in[0] >> 2];
        out[1] = alphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
        out[2] = alphabet[(in[1] & 0x0f) << 2];
        break;
    default: break;
    }
}

// The text must be whole groups of four characters, with "=" only as the last one or two
// characters of the last group. Unused low bits of a padded group are not required to be zero:
// they are dropped, as common decoders do, so only the alphabet and the padding rules decide.
std::optional<std::string> decode(std::string_view text) {
    Decoder decoder;
    decoder.reserve(text.size());
    decoder.append(text);
    return decoder.finish();
}

void Decoder::reserve(std::size_t textSize) {
    if (!failed_)
        bytes_.reserve(textSize / 4 * 3);
}

void Decoder::append(std::string_view part) {
    if (failed_ || part.empty())
        return;
    const auto* in = reinterpret_cast<const unsigned char*>(part.data());
    const unsigned char* end = in + part.size();
    // A group held back from the last piece is not the last group after all: no padding in it.
    if (held_ > 0) {
        while (held_ < 4 && in != end)
            heldBack_[held_++] = *in++;
        if (held_ < 4)
            return;
        if (in == end)
            return;
        appendGroups(heldBack_, 1);
        held_ = 0;
        if (failed_)
            return;
    }
    // The last whole group of a piece may be the message's last, so it waits for the next piece
    // or for finish(), which alone may accept padding.
    const std::size_t available = static_cast<std::size_t>(end - in);
    const std::size_t groups = available == 0 ? 0 : (available - 1) / 4;
    appendGroups(in, groups);
    in += 4 * groups;
    held_ = static_cast<std::size_t>(end - in);
    std::copy(in, end, heldBack_);
}

void Decoder::appendGroups(const unsigned char* in, std::size_t groups) {
    const std::size_t start = bytes_.size();
    bytes_.resize(start + 3 * groups);
    auto* out = reinterpret_cast<unsigned char*>(bytes_.data() + start);
    // Checked once for the whole run, by OR-ing every group together.
    std::uint32_t seen = 0;
    for (std::size_t i = 0; i < groups; ++i, in += 4, out += 3) {
        const std::uint32_t bits = group(in);
        seen |= bits;
        out[0] = static_cast<unsigned char>(bits >> 16);
        out[1] = static_cast<unsigned char>(bits >> 8);
        out[2] = static_cast<unsigned char>(bits);
    }
    if (seen & invalid)
        fail();
}

void Decoder::fail() {
    failed_ = true;
    std::string().swap(bytes_);
}

std::optional<std::string> Decoder::finish() {
    if (failed_ || (held_ != 0 && held_ != 4))
        return std::nullopt;
    if (held_ == 4) {
        std::size_t padding = 0;
        if (heldBack_[3] == '=')
            padding = heldBack_[2] == '=' ? 2 : 1;
        unsigned char last[4] = {heldBack_[0], heldBack_[1], heldBack_[2], heldBack_[3]};
        for (std::size_t i = 4 - padding; i < 4; ++i)
            last[i] = 'A';
        const std::uint32_t bits = group(last);
        if (bits & invalid)
            return std::nullopt;
        bytes_.push_back(static_cast<char>(bits >> 16));
        if (padding < 2)
            bytes_.push_back(static_cast<char>(bits >> 8));
        if (padding < 1)
            bytes_.push_back(static_cast<char>(bits));
    }
    held_ = 0;
    return std::move(bytes_);
}

}  // namespace zarnith::Base64
