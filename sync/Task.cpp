#include "sync/Task.h"

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarnith {

asio::thread_pool& sharedWorkerPool() {
    // Never destroyed: tasks may still be finishing while static destructors run at exit.
    static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
    return *pool;
}

// A channel is safe to signal from any thread, which a timer is not; the one buffered value is
// the sticky "cancelled" signal that a sleep started after cancel() receives at once.
struct TaskControl::Wakeup {
    explicit Wakeup(const Executor& executor) : channel(executor, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

TaskControl::TaskControl(Executor executor)
    : executor_(std::move(executor)), wakeup_(std::make_unique<Wakeup>(executor_)) {}

TaskControl::~TaskControl() = default;

void TaskControl::cancel() {
    if (!cancelled_.exchange(true, std::memory_order_acq_rel))
        wakeup_->channel.try_send(boost::system::error_code());
}

asio::awaitable<bool> TaskControl::sleep(Duration duration) {
    using namespace asio::experimental::awaitable_operators;
    if (isCancelled())
        co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code timerError, wakeError;
    auto outcome = co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, timerError)) ||
                             wakeup_->channel.async_receive(asio::redirect_error(asio::use_awaitable, wakeError)));
    if (outcome.index() == 1) {
        // Put the signal back so that every later sleep of this task ends at once as well.
        wakeup_->channel.try_send(boost::system::error_code());
        co_return false;
    }
    co_return !isCancelled();
}

void spawnTask(const Executor& executor, asio::awaitable<void> body,
               std::function<void(std::exception_ptr)> onEscape) {
    asio::co_spawn(executor, std::move(body), [onEscape = std::move(onEscape)](std::exception_ptr escaped) {
        if (escaped && onEscape)
            onEscape(escaped);
    });
}

}  // namespace zarnith
