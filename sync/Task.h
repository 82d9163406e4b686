#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "sync/SyncConfig.h"

namespace zarnith {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

// The pool every engine task runs on. It outlives every engine: a task may hold the last reference
// to its engine, and an engine must never have to join the thread it is destroyed on.
asio::thread_pool& sharedWorkerPool();

// The cancel mark of one background task. Cancelling marks the task and wakes its sleep at once;
// it never cuts short a wait on the socket (closing the socket does that).
class TaskControl {
public:
    explicit TaskControl(Executor executor);
    ~TaskControl();
    TaskControl(const TaskControl&) = delete;
    TaskControl& operator=(const TaskControl&) = delete;

    void cancel();
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
    const Executor& executor() const { return executor_; }

    // Waits for `duration`, or less when the task is (or becomes) cancelled.
    // Returns false when the wait was cut short by cancellation.
    asio::awaitable<bool> sleep(Duration duration);

private:
    struct Wakeup;
    Executor executor_;
    std::atomic<bool> cancelled_{false};
    std::unique_ptr<Wakeup> wakeup_;
};

using TaskHandle = std::shared_ptr<TaskControl>;

// Starts `body` on `executor`. An exception that escapes a task is a bug; it is handed to
// `onEscape` (which should report it) instead of being dropped or ending the process.
void spawnTask(const Executor& executor, asio::awaitable<void> body,
               std::function<void(std::exception_ptr)> onEscape);

}  // namespace zarnith
