// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "protocol/Result.h"
#include "server/ServerConfig.h"
#include "server/Store.h"

namespace zarnith::server {

class HubMember;
class StoreWorker;

// Group commit: every change that arrives while a batch is being written goes into the next one,
// so that a device streaming small files pays for one sync per batch, not per file.
class CommitQueue {
public:
    CommitQueue(Store& store, StoreWorker& worker, const ServerLimits& limits, boost::asio::any_io_executor io,
                std::function<void()> committed);

    // Records `change` in the next batch. `done` runs on the I/O thread once the batch has
    // committed (or failed); `committed` runs right after the batch's last `done`. From any thread.
    using Done = std::function<void(Result<ChangeResult>)>;
    void submit(Change change, std::shared_ptr<HubMember> origin, Done done);

    // Who made the committed change with `sequence`: nothing when this server did not (a restore,
    // another instance), a null member when the server itself did on no device's behalf.
    struct Origin {
        std::weak_ptr<HubMember> member;
        bool toAll = false;  // forwarded to every device, the one that sent it included
    };
    std::optional<Origin> takeOrigin(std::int64_t sequence);
    // Forgets the origins of changes up to `sequence`: a later change at the same path replaced
    // them before they were seen.
    void forgetUpTo(std::int64_t sequence);

private:
    struct Pending {
        Change change;
        std::weak_ptr<HubMember> origin;
        Done done;
    };
    void flush();  // store thread

    Store& store_;
    StoreWorker& worker_;
    const ServerLimits& limits_;
    const boost::asio::any_io_executor io_;
    const std::function<void()> committed_;

    // Shared by the I/O and store threads.
    std::mutex mutex_;
    std::deque<Pending> pending_;
    bool flushScheduled_ = false;
    std::unordered_map<std::int64_t, Origin> origins_;
};

}  // namespace zarnith::server
