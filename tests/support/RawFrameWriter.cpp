// SPDX-License-Identifier: Apache-2.0
#include "tests/support/RawFrameWriter.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zarnith::testing {

// The first byte holds FIN (0x80) and the opcode's low four bits, with the mask bit clear as for
// any server frame. Lengths below 126 fit in the second byte; 126 announces a 16-bit big-endian
// length and 127 a 64-bit one. Example: length 300, fin, opcode 1 gives 0x81, 126, 0x01, 0x2c.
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

template <class Stream>
boost::asio::awaitable<StreamOutcome> writeStreamed(Stream& stream, const StreamedMessage& message) {
    namespace asio = boost::asio;
    constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
    // One 1 MiB block of filler serves every middle piece, so memory stays flat however large
    // `size` is.
    constexpr std::size_t blockSize = 1 << 20;
    const std::string block(blockSize, message.filler);
    const std::uint64_t size = message.size;
    // Where the suffix begins; a suffix longer than the whole message is clamped to start at 0.
    // Example: size 10 with a 4-byte suffix gives 6.
    const std::uint64_t suffixStart = size - std::min<std::uint64_t>(message.suffix.size(), size);
    // A frameSize of 0 puts the whole payload in one frame.
    const std::uint64_t frameSize = message.frameSize > 0 ? message.frameSize : std::max<std::uint64_t>(size, 1);
    std::uint64_t position = 0;
    bool failed = false;
    // `first` makes the loop run once even for size 0, so an empty message still gets one final
    // text frame. Later frames are continuations (opcode 0), and only the one reaching `size`
    // carries FIN. Example: size 5 with frameSize 2 gives frames of 2, 2 and 1 bytes.
    for (bool first = true; !failed && (first || position < size); first = false) {
        const std::uint64_t frameEnd = std::min(size, position + frameSize);
        const std::string header = serverFrameHeader(frameEnd - position, frameEnd == size, first ? 1 : 0);
        auto [headerError, headerWritten] = co_await asio::async_write(stream, asio::buffer(header), useTuple);
        failed = bool(headerError);
        // Each piece comes from the region `position` is in: the prefix, the suffix, or the filler
        // block. Each piece is cut at the frame end, and filler also at the suffix start, so no
        // write crosses a boundary.
        while (!failed && position < frameEnd) {
            asio::const_buffer piece;
            if (position < message.prefix.size()) {
                piece = asio::buffer(message.prefix.data() + position,
                                     std::min<std::uint64_t>(message.prefix.size() - position, frameEnd - position));
            } else if (position >= suffixStart) {
                piece = asio::buffer(message.suffix.data() + (position - suffixStart), frameEnd - position);
            } else {
                piece = asio::buffer(block.data(),
                                     std::min<std::uint64_t>({blockSize, suffixStart - position, frameEnd - position}));
            }
            auto [error, written] = co_await asio::async_write(stream, piece, useTuple);
            // A failed write may still have sent part of the piece; adding `written` keeps
            // payloadWritten equal to the bytes actually sent.
            position += written;
            failed = bool(error);
        }
    }
    co_return StreamOutcome{position, !failed && position == size};
}

// Explicit instantiations for plain TCP and TLS over TCP, since the template's body lives in this
// file.
template boost::asio::awaitable<StreamOutcome> writeStreamed(boost::asio::ip::tcp::socket&, const StreamedMessage&);
template boost::asio::awaitable<StreamOutcome> writeStreamed(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>&,
                                                             const StreamedMessage&);

}  // namespace zarnith::testing
