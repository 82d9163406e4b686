// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/Store.h"

namespace zarnith::server {

namespace asio = boost::asio;

// The one thread that store work runs on, so that a slow disk never stalls a connection.
class StoreWorker {
public:
    explicit StoreWorker(Store& store) : store_(store) {}

    // Runs `work` on the store thread; the awaitable resumes on the caller's executor with its
    // result. Inside a coroutine, pass only a lambda without captures of class type: GCC 12
    // destroys a lambda's captures twice when the lambda is a temporary inside a co_await.
    template <class Work>
    asio::awaitable<std::invoke_result_t<Work&, Store&>> run(Work work) {
        using Value = std::invoke_result_t<Work&, Store&>;
        return asio::co_spawn(
            thread_.get_executor(),
            [store = &store_, work = std::move(work)]() mutable -> asio::awaitable<Value> { co_return work(*store); },
            asio::use_awaitable);
    }
    // Runs `work` on the store thread, for callers that are not coroutines.
    template <class Work>
    void post(Work work) {
        asio::post(thread_, std::move(work));
    }
    // Waits for the work queued so far; the thread takes no more after.
    void join() { thread_.join(); }

private:
    Store& store_;
    asio::thread_pool thread_{1};
};

}  // namespace zarnith::server
