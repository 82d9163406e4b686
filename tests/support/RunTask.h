// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <future>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "sync/Task.h"

namespace zarnith::testing {

// The shared worker pool's executor, where tests start tasks and transports.
inline Executor workerPool() { return sharedWorkerPool().get_executor(); }

// Runs one engine coroutine on the shared worker pool and waits for its result.
template <class T>
T runTask(boost::asio::awaitable<T> work) {
    std::promise<T> result;
    auto future = result.get_future();
    boost::asio::co_spawn(sharedWorkerPool(), std::move(work), [&result](std::exception_ptr error, auto... value) {
        if (error)
            result.set_exception(error);
        else
            result.set_value(std::move(value)...);
    });
    return future.get();
}

inline void runTask(boost::asio::awaitable<void> work) {
    std::promise<void> done;
    auto future = done.get_future();
    boost::asio::co_spawn(sharedWorkerPool(), std::move(work), [&done](std::exception_ptr error) {
        if (error)
            done.set_exception(error);
        else
            done.set_value();
    });
    future.get();
}

}  // namespace zarnith::testing
