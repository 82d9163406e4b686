// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "protocol/PathKey.h"
#include "protocol/Result.h"
#include "server/CommitQueue.h"
#include "server/Housekeeping.h"
#include "server/Hub.h"
#include "server/Rules.h"
#include "server/ServerConfig.h"
#include "server/Store.h"
#include "server/StoreWorker.h"

namespace zarnith::server {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

// What every connection of one server shares, in its named parts: the store and the thread it
// runs on (StoreWorker), the batching of incoming changes (CommitQueue), the devices connected to
// each space and the forwarding of changes to them (Hub), and the watching and collection of the
// store (Housekeeping).
//
// Network work runs on one I/O thread; store work runs on the store thread, so a slow disk never
// stalls a connection. Everything here but submit() belongs to the I/O thread.
class Core {
public:
    Core(ServerConfig config, std::unique_ptr<Store> store, Executor io);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const ServerConfig& config() const { return config_; }
    const ServerLimits& limits() const { return config_.limits; }
    const Executor& io() const { return io_; }
    Hub& hub() { return hub_; }

    // Runs `work` on the store thread (see StoreWorker::run).
    template <class Work>
    asio::awaitable<std::invoke_result_t<Work&, Store&>> onStore(Work work) {
        return worker_.run(std::move(work));
    }

    // SpaceService's work that coroutines ask for, on the store thread. Plain functions on
    // purpose (see StoreWorker::run).
    asio::awaitable<Result<std::optional<TokenRecord>>> authenticate(std::string_view token);
    asio::awaitable<Result<std::string>> manifestBody(std::string space);
    asio::awaitable<Result<bool>> heldTime(std::string space, std::string path, std::int64_t mtimeNs);
    asio::awaitable<Result<Rules::Reconciliation>> reconciliation(std::string space, Manifest manifest);

    // A staging file for a content arriving from a device. I/O thread.
    Result<std::unique_ptr<StagedContent>> stage() { return store_->stage(); }
    // Records `change` in the next batch (see CommitQueue::submit).
    void submit(Change change, std::shared_ptr<HubMember> origin, CommitQueue::Done done) {
        commits_.submit(std::move(change), std::move(origin), std::move(done));
    }

    // Closes every connection with 1001; no device joins after.
    void closeAll();
    // Waits for the store work queued so far; the store thread takes no more work after.
    void joinStore() { worker_.join(); }
    void startWatchingStore() { housekeeping_.start(); }

private:
    const ServerConfig config_;
    std::unique_ptr<Store> store_;  // let go first, so that it signals nothing to a Core half gone
    const Executor io_;
    StoreWorker worker_;
    CommitQueue commits_;
    Hub hub_;
    Housekeeping housekeeping_;
};

}  // namespace zarnith::server
