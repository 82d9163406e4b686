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

}  // namespace zarnith::Base64
