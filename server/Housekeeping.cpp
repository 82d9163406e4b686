// SPDX-License-Identifier: Apache-2.0
#include "server/Housekeeping.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/Hub.h"
#include "server/ServerLog.h"
#include "server/StoreWorker.h"

namespace zarnith::server {

Housekeeping::Housekeeping(Store& store, StoreWorker& worker, Hub& hub, const ServerConfig& config,
                           boost::asio::any_io_executor io)
    : store_(store), worker_(worker), hub_(hub), config_(config), io_(std::move(io)), timer_(io_) {}

void Housekeeping::start() {
    // A store that announces commits (other instances' among them) is heard at once; the poll
    // stays, for the stores that cannot and for announcements lost with a connection.
    store_.watch({
        .changed = [this] { boost::asio::post(io_, [this] { hub_.forwardNewChanges(); }); },
        // Devices of a server that cannot reach its store would be served a stale state: they are
        // sent away, to come back and reconcile once it is reachable again.
        .reachability =
            [this](bool reachable) {
                boost::asio::post(io_, [this, reachable] {
                    storeReachable_ = reachable;
                    if (!reachable)
                        hub_.disconnectAll(CloseCode::tryAgainLater);
                });
            },
    });
    boost::asio::co_spawn(io_, run(), ServerLog::reportEscape);
}

void Housekeeping::stop() {
    stopping_ = true;
    timer_.cancel();
}

boost::asio::awaitable<void> Housekeeping::run() {
    auto nextCollection = std::chrono::steady_clock::now();
    while (!stopping_) {
        if (std::chrono::steady_clock::now() >= nextCollection) {
            nextCollection += std::chrono::hours(1);
            const auto cutoff = std::chrono::system_clock::now() - config_.versionRetention;
            const std::int64_t cutoffNs =
                std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count();
            if (auto error = co_await worker_.run([cutoffNs](Store& store) { return store.collect(cutoffNs); }))
                ServerLog::event("store-error", {{"during", "collection"}, {"error", error.message()}});
        }
        timer_.expires_after(config_.changePoll);
        co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        // While the store is known to be away, polling it would only repeat its error.
        if (!stopping_ && storeReachable_)
            hub_.forwardNewChanges();
    }
}

}  // namespace zarnith::server
