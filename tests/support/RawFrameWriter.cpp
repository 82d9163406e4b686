#include "tests/support/RawFrameWriter.h"

namespace zarnith::testing {

std::string serverFrameHeader(std::uint64_t length, bool fin, unsigned opcode) {
    std::string header;
    header.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0f)));
    if (length < 126) {
        header.push_back(static_cast<char>(length));
    } else if (length <= 0xffff) {
        header.push_back(126);
        for (int shift = 8; shift >= 0; shift -= 8)
            header.push_back(static_cast<char>((length >> shift) & 0xff));
    } else {
        header.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            header.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    return header;
}

std::string serverFrame(std::string_view payload, bool fin, unsigned opcode) {
    return serverFrameHeader(payload.size(), fin, opcode) + std::string(payload);
}

}  // namespace zarnith::testing
