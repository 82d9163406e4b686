// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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

// Writes `message` frame by frame onto `stream` (a TCP socket, or TLS over one), the payload made up
// piece by piece from one reused block; stops at the first failed write.
template <class Stream>
boost::asio::awaitable<StreamOutcome> writeStreamed(Stream& stream, const StreamedMessage& message);

}  // namespace zarnith::testing
