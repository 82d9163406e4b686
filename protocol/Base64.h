// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarnith::Base64 {

// Standard base64 (RFC 4648, section 4) with "=" padding and no line breaks.
std::string encode(std::string_view bytes);
std::size_t encodedSize(std::size_t byteCount);
// Encodes onto the end of `text`: with room reserved beforehand, a large file's text is written
// once, in place, instead of being built apart and copied in.
void appendEncoded(std::string& text, std::string_view bytes);

// Strict decoding: only the alphabet, padding only at the end and only as much as the length
// calls for, no whitespace. Anything else gives nothing. The empty text decodes to no bytes.
std::optional<std::string> decode(std::string_view text);

// The same decoding for text that arrives in pieces, so that a large text need not be held whole
// beside its bytes.
class Decoder {
public:
    // Room for the bytes of a text of about this many characters.
    void reserve(std::size_t textSize);
    void append(std::string_view part);
    // The bytes decoded so far; they only ever grow at the end until finish() or clearDecoded().
    std::string_view decoded() const { return bytes_; }
    // Forgets the bytes decoded so far, once they have been taken elsewhere, keeping the room.
    void clearDecoded() { bytes_.clear(); }
    // The bytes, or nothing when the text as a whole breaks the rules of decode().
    std::optional<std::string> finish();

private:
    void appendGroups(const unsigned char* in, std::size_t groups);
    void fail();

    std::string bytes_;
    unsigned char heldBack_[4] = {};
    std::size_t held_ = 0;
    bool failed_ = false;
};

}  // namespace zarnith::Base64
