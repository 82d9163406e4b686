// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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

    // Calls `onCancel` once when the task is cancelled (at once, when it already is) until the
    // returned registration is dropped. For waits that only closing their socket can end.
    // `onCancel` runs on the cancelling thread and must not call back into this task.
    class Registration;
    [[nodiscard]] Registration whenCancelled(std::function<void()> onCancel);

private:
    struct Wakeup;
    void forget(std::uint64_t id);

    Executor executor_;
    std::atomic<bool> cancelled_{false};
    std::unique_ptr<Wakeup> wakeup_;
    std::mutex hooksMutex_;
    std::uint64_t nextHook_ = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> hooks_;
};

class TaskControl::Registration {
public:
    Registration() = default;
    Registration(TaskControl* task, std::uint64_t id) : task_(task), id_(id) {}
    ~Registration() {
        if (task_)
            task_->forget(id_);
    }
    Registration(Registration&& other) noexcept : task_(std::exchange(other.task_, nullptr)), id_(other.id_) {}
    Registration& operator=(Registration&& other) noexcept {
        if (this != &other) {
            if (task_)
                task_->forget(id_);
            task_ = std::exchange(other.task_, nullptr);
            id_ = other.id_;
        }
        return *this;
    }

private:
    TaskControl* task_ = nullptr;
    std::uint64_t id_ = 0;
};

using TaskHandle = std::shared_ptr<TaskControl>;

// Every task one owner starts, so that one call cancels them all, whichever is running. A task
// added after that call starts cancelled. Tasks are held weakly: one that has ended is forgotten.
class TaskGroup {
public:
    explicit TaskGroup(Executor executor) : executor_(std::move(executor)) {}

    TaskHandle add();
    void cancelAll();

private:
    Executor executor_;
    std::mutex mutex_;
    bool cancelled_ = false;
    std::vector<std::weak_ptr<TaskControl>> tasks_;
};

// Starts `body` on `executor`. An exception that escapes a task is a bug; it is handed to
// `onEscape` (which should report it) instead of being dropped or ending the process.
void spawnTask(const Executor& executor, asio::awaitable<void> body, std::function<void(std::exception_ptr)> onEscape);

}  // namespace zarnith
