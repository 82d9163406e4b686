#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

// WebSocket frames as a server writes them, straight onto the stream below the WebSocket layer:
// for messages no WebSocket library would send, and for ones too large to hold.
namespace zarnith::testing {

// A server-to-client WebSocket frame (unmasked) holding `payload`; opcode 1 is text, 0 continuation.
std::string serverFrame(std::string_view payload, bool fin = true, unsigned opcode = 1);
// The header alone of such a frame announcing `length` payload bytes.
std::string serverFrameHeader(std::uint64_t length, bool fin = true, unsigned opcode = 1);

// One server message written out piece by piece, never held whole: `prefix`, then `filler` up to
// `size` bytes in all, then `suffix`. For messages too large to keep several copies of.
struct StreamedMessage {
    std::string prefix;
    char filler = 'A';
    std::uint64_t size = 0;  // the whole payload, prefix and suffix included
    std::string suffix;
    std::uint64_t frameSize = 0;  // split into frames of this many bytes; 0: one frame
};

struct StreamOutcome {
    std::uint64_t payloadWritten = 0;
    bool complete = false;  // false: the connection failed first
};

// Writes `message` frame by frame onto `stream`, the payload made up piece by piece from one reused
// block; stops at the first failed write.
template <class Stream>
boost::asio::awaitable<StreamOutcome> writeStreamed(Stream& stream, const StreamedMessage& message) {
    namespace asio = boost::asio;
    constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
    constexpr std::size_t blockSize = 1 << 20;
    const std::string block(blockSize, message.filler);
    const std::uint64_t size = message.size;
    const std::uint64_t suffixStart = size - std::min<std::uint64_t>(message.suffix.size(), size);
    const std::uint64_t frameSize = message.frameSize > 0 ? message.frameSize : std::max<std::uint64_t>(size, 1);
    std::uint64_t position = 0;
    bool failed = false;
    for (bool first = true; !failed && (first || position < size); first = false) {
        const std::uint64_t frameEnd = std::min(size, position + frameSize);
        const std::string header = serverFrameHeader(frameEnd - position, frameEnd == size, first ? 1 : 0);
        auto [headerError, headerWritten] = co_await asio::async_write(stream, asio::buffer(header), useTuple);
        failed = bool(headerError);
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
            position += written;
            failed = bool(error);
        }
    }
    co_return StreamOutcome{position, !failed && position == size};
}

}  // namespace zarnith::testing
