// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "protocol/Result.h"

namespace zarnith {

// Takes a text message piece by piece as it arrives, so that a large message need not be held
// whole before it is read.
class MessageSink {
public:
    virtual ~MessageSink() = default;
    // `remaining` is what the frame being read still holds: a lower bound of what is to come.
    virtual void append(std::string_view part, std::size_t remaining) = 0;
};

// Takes the decoded bytes of a file as they arrive, so that a large file need not be held in memory.
class DataSink {
public:
    virtual ~DataSink() = default;
    // All of `bytes`, or the error that stopped the write; nothing more is written after one.
    virtual std::error_code write(std::string_view bytes) = 0;
};

// Gives a message piece by piece to the connection's writer, so that a large message need not be
// built whole before it is sent. The pieces go out as the frames of one message.
class MessageSource {
public:
    virtual ~MessageSource() = default;
    // Replaces `piece` with the next part of the message; false once that part is the last. An
    // error means the message must never arrive whole (its file changed while it was read, say):
    // the writer then ends the connection mid-message, so no receiver can take it.
    virtual Result<bool> next(std::string& piece) = 0;
};

}  // namespace zarnith
