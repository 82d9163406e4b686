// SPDX-License-Identifier: Apache-2.0
#include "tests/support/FakeWebSocket.h"

#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarnith::testing {
namespace {

// A send completion that is settled from the start: wait() hands back the stored code at once, and
// an empty code means the send succeeded.
class Completed : public SendCompletion {
public:
    explicit Completed(std::error_code result) : result_(result) {}
    asio::awaitable<std::error_code> wait() override { co_return result_; }

private:
    const std::error_code result_;
};

}  // namespace

FakeWebSocket::FakeWebSocket(std::shared_ptr<SendCounter> counter) : counter_(std::move(counter)) {}

// Completes at once. The shared counter is checked under its own mutex, and that lock is dropped
// before the connection's own lock is taken, so the two are never held together.
std::shared_ptr<SendCompletion> FakeWebSocket::queueText(std::string text) {
    std::error_code failure;
    {
        std::lock_guard count(counter_->mutex);
        // Every send counts, even one on a closed connection. Since `sends` is at least 1 after
        // the increment, a `failAt` of 0 never matches. With sends at 2, failSend(3) sets failAt
        // to 5: sends 3 and 4 go through and send 5 fails.
        if (++counter_->sends == counter_->failAt)
            failure = counter_->failure;
    }
    std::lock_guard lock(mutex_);
    // The failing send is not recorded in `sent_`. It closes the connection and wakes
    // waitUntilIdle(), so every later send takes the `not_connected` branch below.
    if (failure) {
        closed_ = true;
        idle_.notify_all();
    } else if (closed_) {
        failure = make_error_code(std::errc::not_connected);
    } else {
        sent_.push_back(std::move(text));
    }
    return std::make_shared<Completed>(failure);
}

// Pulls pieces until next() reports no more; the last piece is still appended. The whole text then
// goes through the string overload, so it counts as one send against the shared counter.
std::shared_ptr<SendCompletion> FakeWebSocket::queueText(std::shared_ptr<MessageSource> source) {
    std::string text, piece;
    for (bool more = true; more;) {
        const Result<bool> step = source->next(piece);
        // A message given up mid-way never arrives, as on a real connection, which it ends.
        if (!step) {
            close();
            return std::make_shared<Completed>(step.error());
        }
        more = *step;
        text += piece;
    }
    return queueText(std::move(text));
}

// With a sink, the text goes to the sink and the message returned has an empty payload; without
// one, the text travels in the message itself.
asio::awaitable<Result<WebSocketMessage>> FakeWebSocket::receive(std::shared_ptr<MessageSink> textSink) {
    // Looks every millisecond: simple, and no wake-up is lost between a look and a wait.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        std::optional<std::string> text;
        {
            std::lock_guard lock(mutex_);
            // Checked before the queue, so messages pushed but not yet taken are never delivered
            // once the connection is closed.
            if (closed_) {
                isWaiting_ = false;
                idle_.notify_all();
                co_return make_error_code(std::errc::not_connected);
            }
            if (!incoming_.empty()) {
                text = std::move(incoming_.front());
                incoming_.pop_front();
                // Cleared on taking a message, so waitUntilIdle() cannot report idle until the
                // engine comes back for the next one.
                isWaiting_ = false;
            } else if (!isWaiting_) {
                isWaiting_ = true;
                idle_.notify_all();
            }
        }
        if (text) {
            if (!textSink)
                co_return WebSocketMessage{WebSocketMessage::Kind::text, std::move(*text)};
            textSink->append(*text, 0);
            co_return WebSocketMessage{WebSocketMessage::Kind::text, {}};
        }
        timer.expires_after(std::chrono::milliseconds(1));
        // as_tuple returns the wait's error instead of throwing it; the error is ignored and the
        // loop looks again.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

void FakeWebSocket::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle_.notify_all();
}

// No notification is sent; receive() picks the message up at its next poll.
void FakeWebSocket::push(std::string text) {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(text));
}

void FakeWebSocket::push(const std::vector<std::string>& texts) {
    std::lock_guard lock(mutex_);
    incoming_.insert(incoming_.end(), texts.begin(), texts.end());
}

bool FakeWebSocket::hasMoreArrived() const {
    std::lock_guard lock(mutex_);
    return !incoming_.empty();
}

bool FakeWebSocket::waitUntilIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The result is worked out again after the wait, so a timeout reports the current state and a
    // close reports false.
    idle_.wait_for(lock, timeout, [this] { return closed_ || (isWaiting_ && incoming_.empty()); });
    return !closed_ && isWaiting_ && incoming_.empty();
}

// Returns a copy, taken under the lock.
std::vector<std::string> FakeWebSocket::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

void FakeWebSocket::clearSent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
}

bool FakeWebSocket::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void FakeWebSockets::failSend(std::size_t count, std::error_code failure) {
    std::lock_guard lock(shared_->counter->mutex);
    // The target is relative to the sends counted so far, across all connections; a count of 0
    // turns failing off.
    shared_->counter->failAt = count == 0 ? 0 : shared_->counter->sends + count;
    shared_->counter->failure = failure;
}

FakeWebSockets::Opener FakeWebSockets::opener() {
    // The lambda captures `shared_` by value, so the connection list and the counter stay alive as
    // long as the opener does. The connection is built before the lock is taken.
    return [shared = shared_]() -> std::shared_ptr<WebSocketConnection> {
        auto connection = std::make_shared<FakeWebSocket>(shared->counter);
        std::lock_guard lock(shared->mutex);
        shared->connections.push_back(connection);
        return connection;
    };
}

std::size_t FakeWebSockets::connectionCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->connections.size();
}

std::shared_ptr<FakeWebSocket> FakeWebSockets::latest() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->connections.empty() ? nullptr : shared_->connections.back();
}

// Holds the list's mutex while each connection's sent() takes that connection's mutex, always in
// this order.
std::vector<std::string> FakeWebSockets::allSent() const {
    std::lock_guard lock(shared_->mutex);
    std::vector<std::string> all;
    for (const auto& connection : shared_->connections) {
        for (std::string& text : connection->sent())
            all.push_back(std::move(text));
    }
    return all;
}

bool FakeWebSockets::waitForConnections(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every millisecond until the count is reached or the deadline passes.
    while (connectionCount() < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zarnith::testing
