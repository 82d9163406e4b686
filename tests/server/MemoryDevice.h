// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "protocol/MessageReader.h"
#include "server/Core.h"
#include "server/DeviceSession.h"

namespace zarnith::server::testing {

// A device session with no transport: the test hands it messages as a WebSocket would, with their
// data staged as it is decoded, and takes what the server would write to the device. The server's
// I/O thread is the test's, turned by runUntil().
class MemoryDevice final : public DeviceSession {
public:
    MemoryDevice(Core& core, boost::asio::io_context& io) : DeviceSession(core, "in memory"), io_(io) {}

    void deliver(std::string text) {
        auto self = std::static_pointer_cast<MemoryDevice>(shared_from_this());
        boost::asio::co_spawn(
            io_,
            [self, text = std::move(text)]() -> boost::asio::awaitable<void> {
                MessageReader reader(self->stagingSinks());
                reader.append(text, 0);
                const Verdict verdict = co_await self->handle(reader.finish());
                if (!verdict.keepReading)
                    self->close(verdict.code);
            },
            boost::asio::detached);
    }

    // The messages written to the device so far, whole, in their order.
    const std::vector<std::string>& written() {
        while (std::optional<Outgoing> next = takeOutgoing()) {
            std::string text = std::move(next->text);
            for (std::string piece; next->source;) {
                const Result<bool> more = next->source->next(piece);
                text += piece;
                if (!more || !*more)
                    break;
            }
            written_.push_back(std::move(text));
        }
        return written_;
    }

    // Runs the I/O thread's work until `done` holds; false if it does not within `guard`, which
    // only keeps a failing test from hanging.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds guard = std::chrono::seconds(30)) {
        const auto work = boost::asio::make_work_guard(io_);
        const auto giveUp = std::chrono::steady_clock::now() + guard;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= giveUp)
                return false;
            io_.run_one_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    std::optional<CloseCode> closed;

private:
    void wakeWriter() override {}
    void close(CloseCode code) override {
        closed = code;
        ended();
    }

    boost::asio::io_context& io_;
    std::vector<std::string> written_;
};

}  // namespace zarnith::server::testing
