// SPDX-License-Identifier: Apache-2.0
#include "protocol/Utf8.h"

#include <cstdint>
#include <cstring>

namespace zarnith {

// Rejects lead bytes 0x80–0xBF and 0xF8–0xFF, continuation bytes without the 10xxxxxx form, and
// sequences cut off by the end. It also rejects overlong forms through `min`, surrogates and
// values above 0x10FFFF. For example, C0 80 decodes to 0, which is below 0x80, so it fails.
bool isValidUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Runs of ASCII, eight bytes at a time, are the common case for JSON text.
        if (end - p >= 8) {
            std::uint64_t block;
            std::memcpy(&block, p, 8);
            // The mask keeps each byte's top bit, so a zero block means all eight bytes are ASCII.
            // memcpy avoids an unaligned load.
            if ((block & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int length;
        char32_t min;
        char32_t code;
        if ((c & 0xE0) == 0xC0) {
            length = 2, min = 0x80, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, min = 0x800, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        // This check keeps every p[i] read by the loop below inside the input.
        if (end - p < length)
            return false;
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        p += length;
    }
    return true;
}

}  // namespace zarnith
