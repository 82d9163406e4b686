// SPDX-License-Identifier: Apache-2.0
#include "server/CommitQueue.h"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "server/StoreWorker.h"

namespace zarnith::server {

CommitQueue::CommitQueue(Store& store, StoreWorker& worker, const ServerLimits& limits, boost::asio::any_io_executor io,
                         std::function<void()> committed)
    : store_(store), worker_(worker), limits_(limits), io_(std::move(io)), committed_(std::move(committed)) {}

void CommitQueue::submit(Change change, std::shared_ptr<HubMember> origin, Done done) {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back({std::move(change), std::move(origin), std::move(done)});
        // Only the first submit after the queue went idle posts a flush. Later submits only append
        // until that flush takes them.
        schedule = !std::exchange(flushScheduled_, true);
    }
    if (schedule)
        worker_.post([this] { flush(); });
}

void CommitQueue::flush() {
    std::vector<Pending> batch;
    {
        std::lock_guard lock(mutex_);
        std::uint64_t bytes = 0;
        // A batch holds at most batchChanges changes and stops once its bytes reach batchBytes,
        // though the first change always fits. For example, with batchBytes 100 and sizes 60, 50,
        // 10, it takes 60 and 50 (60 < 100), then stops at 110, and 10 waits.
        while (!pending_.empty() && batch.size() < limits_.batchChanges &&
               (batch.empty() || bytes < limits_.batchBytes)) {
            bytes += pending_.front().change.entry.size;
            batch.push_back(std::move(pending_.front()));
            pending_.pop_front();
        }
    }
    std::vector<Change> changes;
    changes.reserve(batch.size());
    for (const Pending& item : batch)
        changes.push_back(item.change);
    // apply runs without the mutex, so submit() from the I/O thread is not held up while the store
    // writes.
    Result<std::vector<ChangeResult>> results = store_.apply(changes);
    if (results) {
        // Noted before any other store work can list these changes for forwarding.
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const ChangeResult& result = (*results)[i];
            if (result.outcome == Outcome::accepted && result.current)
                origins_[result.current->sequence] = {batch[i].origin, !batch[i].origin.lock()};
        }
    }

    // Each `done` runs on the I/O thread in batch order. When apply failed, every item of the
    // batch gets the same error.
    boost::asio::post(io_, [this, batch = std::move(batch), results = std::move(results)]() mutable {
        for (std::size_t i = 0; i < batch.size(); ++i) {
            Pending& item = batch[i];
            if (!results) {
                item.done(results.error());
                continue;
            }
            item.done((*results)[i]);
        }
        committed_();
    });

    bool again = false;
    {
        std::lock_guard lock(mutex_);
        again = !pending_.empty();
        // flushScheduled_ stays true while work remains, so no submit posts a second flush. It is
        // cleared only on an empty queue, so the next submit schedules one.
        flushScheduled_ = again;
    }
    if (again)
        worker_.post([this] { flush(); });
}

// Each origin is handed out once; taking it removes it.
std::optional<CommitQueue::Origin> CommitQueue::takeOrigin(std::int64_t sequence) {
    std::lock_guard lock(mutex_);
    const auto found = origins_.find(sequence);
    if (found == origins_.end())
        return std::nullopt;
    Origin origin = std::move(found->second);
    origins_.erase(found);
    return origin;
}

void CommitQueue::forgetUpTo(std::int64_t sequence) {
    std::lock_guard lock(mutex_);
    // Erases every origin whose sequence is at or below `sequence`.
    std::erase_if(origins_, [sequence](const auto& item) { return item.first <= sequence; });
}

}  // namespace zarnith::server
