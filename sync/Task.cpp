// SPDX-License-Identifier: Apache-2.0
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
    if (cancelled_.exchange(true, std::memory_order_acq_rel))
        return;
    wakeup_->channel.try_send(boost::system::error_code());
    std::vector<std::pair<std::uint64_t, std::function<void()>>> hooks;
    {
        std::lock_guard lock(hooksMutex_);
        hooks.swap(hooks_);
    }
    for (auto& [id, hook] : hooks)
        hook();
}

TaskControl::Registration TaskControl::whenCancelled(std::function<void()> onCancel) {
    {
        std::lock_guard lock(hooksMutex_);
        // Tested under the lock that cancel() takes after marking: either cancel() finds the hook,
        // or the hook sees the mark here.
        if (!isCancelled()) {
            const std::uint64_t id = ++nextHook_;
            hooks_.emplace_back(id, std::move(onCancel));
            return Registration(this, id);
        }
    }
    onCancel();
    return Registration();
}

void TaskControl::forget(std::uint64_t id) {
    std::lock_guard lock(hooksMutex_);
    std::erase_if(hooks_, [id](const auto& hook) { return hook.first == id; });
}

TaskHandle TaskGroup::add() {
    auto task = std::make_shared<TaskControl>(executor_);
    std::lock_guard lock(mutex_);
    if (cancelled_) {
        task->cancel();
        return task;
    }
    std::erase_if(tasks_, [](const std::weak_ptr<TaskControl>& held) { return held.expired(); });
    tasks_.push_back(task);
    return task;
}

void TaskGroup::cancelAll() {
    std::vector<TaskHandle> running;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        for (const auto& held : tasks_)
            if (auto task = held.lock())
                running.push_back(std::move(task));
        tasks_.clear();
    }
    for (const auto& task : running)
        task->cancel();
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

void spawnTask(const Executor& executor, asio::awaitable<void> body, std::function<void(std::exception_ptr)> onEscape) {
    asio::co_spawn(executor, std::move(body), [onEscape = std::move(onEscape)](std::exception_ptr escaped) {
        if (escaped && onEscape)
            onEscape(escaped);
    });
}

}  // namespace zarnith
