// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/MessageStream.h"

namespace zarnith::server {

// A message on its way to a device: whole text, or a source that reads a file as it goes out.
struct Outgoing {
    std::string text;
    std::shared_ptr<MessageSource> source;
    std::uint64_t size = 0;    // bytes on the wire
    std::uint64_t memory = 0;  // what it holds while queued, counted against the device's queue bound

    static Outgoing ofText(std::string text) {
        const std::uint64_t size = text.size();
        return {std::move(text), nullptr, size, size};
    }
};

// Close codes a device may see from the server.
enum class CloseCode : std::uint16_t {
    goingAway = 1001,      // the server is shutting down
    policy = 1008,         // no greeting first, or a token the server does not know
    tryAgainLater = 1013,  // no room for another connection, or the device fell too far behind
};

}  // namespace zarnith::server
