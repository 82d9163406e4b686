// SPDX-License-Identifier: Apache-2.0
#include "server/Core.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "protocol/Messages.h"
#include "server/DeviceSession.h"
#include "server/ServerLog.h"
#include "server/SpaceService.h"
#include "server/StoredPut.h"

namespace zarnith::server {
Core::Core(ServerConfig config, std::unique_ptr<Store> store, Executor io)
    : config_(std::move(config)), store_(std::move(store)), io_(std::move(io)), watchTimer_(io_) {
    // Only what happens from now on is forwarded; a device learns the past from its greeting.
    const Result<std::int64_t> last = store_->lastSequence();
    forwardedUpTo_ = last ? *last : -1;  // unknown: learnt before the first forwarding
}

Core::~Core() {
    joinStore();
    store_.reset();
}

void Core::joinStore() { storeThread_.join(); }

asio::awaitable<Result<std::optional<TokenRecord>>> Core::authenticate(std::string_view token) {
    return onStore([token = std::string(token)](Store& store) { return SpaceService(store).authenticate(token); });
}

asio::awaitable<Result<std::string>> Core::manifestBody(std::string space) {
    return onStore([space = std::move(space)](Store& store) { return SpaceService(store).manifestBody(space); });
}

Outgoing Core::messageFor(const Entry& entry, const std::string& device) {
    if (entry.kind == Entry::Kind::deletion)
        return Outgoing::ofText(Messages::deletion(entry.path, entry.timeNs));
    return {{},
            storedPut(*store_, entry, device),
            Messages::putSize(entry.path, entry.timeNs, entry.hash, entry.size),
            storedPutCost(entry, device)};
}

bool Core::fitsOneMessage(const Entry& entry, std::string_view space, std::string_view device) const {
    if (entry.kind != Entry::Kind::file ||
        Messages::putSize(entry.path, entry.timeNs, entry.hash, entry.size) <= limits().maxMessage)
        return true;
    const std::string size = std::to_string(entry.size);
    const std::string largest = std::to_string(largestFileFor(entry, limits().maxMessage));
    // Once per change forwarded, once per greeting that would have sent it.
    if (device.empty())
        ServerLog::event("too-large", {{"space", space}, {"path", entry.path}, {"size", size}, {"largest", largest}});
    else
        ServerLog::event(
            "too-large",
            {{"device", device}, {"space", space}, {"path", entry.path}, {"size", size}, {"largest", largest}});
    return false;
}

asio::awaitable<Result<bool>> Core::heldTime(std::string space, std::string path, std::int64_t mtimeNs) {
    return onStore([space = std::move(space), path = std::move(path), mtimeNs](Store& store) {
        return SpaceService(store).heldTime(space, path, mtimeNs);
    });
}

asio::awaitable<Result<Rules::Reconciliation>> Core::reconciliation(std::string space, Manifest manifest) {
    return onStore([space = std::move(space), manifest = std::move(manifest)](Store& store) {
        return SpaceService(store).reconciliation(space, manifest);
    });
}

bool Core::join(const std::shared_ptr<DeviceSession>& session) {
    auto& members = spaces_[session->space()];
    std::erase_if(members, [](const auto& member) { return member.expired(); });
    if (stopping_ || connections_ >= limits().maxConnections || members.size() >= limits().maxConnectionsPerSpace)
        return false;
    members.push_back(session);
    ++connections_;
    return true;
}

void Core::leave(DeviceSession& session) {
    auto found = spaces_.find(session.space());
    if (found == spaces_.end())
        return;
    auto& members = found->second;
    const auto before = members.size();
    std::erase_if(members, [&](const auto& member) {
        auto held = member.lock();
        return !held || held.get() == &session;
    });
    connections_ -= std::min(connections_, before - members.size());
    if (members.empty())
        spaces_.erase(found);
}

void Core::closeAll() {
    stopping_ = true;
    watchTimer_.cancel();
    disconnectAll(CloseCode::goingAway);
}

void Core::disconnectAll(CloseCode code) {
    for (auto& [space, members] : spaces_) {
        for (auto& member : members) {
            if (auto session = member.lock())
                session->disconnect(code);
        }
    }
}

void Core::submit(Change change, std::shared_ptr<DeviceSession> origin, Done done) {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back({std::move(change), std::move(origin), std::move(done)});
        schedule = !std::exchange(flushScheduled_, true);
    }
    if (schedule)
        asio::post(storeThread_, [this] { flushBatch(); });
}

// Group commit: every change that arrived while the previous batch was being written goes into
// the next one, so that a device streaming small files pays for one sync per batch, not per file.
void Core::flushBatch() {
    std::vector<Pending> batch;
    {
        std::lock_guard lock(mutex_);
        std::uint64_t bytes = 0;
        while (!pending_.empty() && batch.size() < limits().batchChanges &&
               (batch.empty() || bytes < limits().batchBytes)) {
            bytes += pending_.front().change.entry.size;
            batch.push_back(std::move(pending_.front()));
            pending_.pop_front();
        }
    }
    std::vector<Change> changes;
    changes.reserve(batch.size());
    for (const Pending& item : batch)
        changes.push_back(item.change);
    Result<std::vector<ChangeResult>> results = store_->apply(changes);
    if (results) {
        // Noted before any other store work can list these changes for forwarding.
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const ChangeResult& result = (*results)[i];
            if (result.outcome == Outcome::accepted && result.current)
                origins_[result.current->sequence] = {batch[i].origin, !batch[i].origin.lock()};
        }
    }

    asio::post(io_, [this, batch = std::move(batch), results = std::move(results)]() mutable {
        for (std::size_t i = 0; i < batch.size(); ++i) {
            Pending& item = batch[i];
            if (!results) {
                item.done(results.error());
                continue;
            }
            item.done((*results)[i]);
        }
        forwardNewChanges();
    });

    bool again = false;
    {
        std::lock_guard lock(mutex_);
        again = !pending_.empty();
        flushScheduled_ = again;
    }
    if (again)
        asio::post(storeThread_, [this] { flushBatch(); });
}

// Forwarding follows the store's order of changes, whoever made them: a change this server
// committed and one a restore made in another process reach the devices the same way.
void Core::forwardNewChanges() {
    if (forwarding_) {
        forwardAgain_ = true;
        return;
    }
    forwarding_ = true;
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
            do {
                forwardAgain_ = false;
                if (forwardedUpTo_ < 0) {
                    // Never the whole history: what happened before the store answered, devices
                    // learn from their greetings.
                    auto last = co_await onStore([](Store& store) { return store.lastSequence(); });
                    if (!last) {
                        ServerLog::event("store-error", {{"during", "forwarding"}, {"error", last.error().message()}});
                        break;
                    }
                    forwardedUpTo_ = *last;
                    continue;
                }
                const std::int64_t since = forwardedUpTo_;
                auto changes = co_await onStore([since](Store& store) { return store.changesSince(since); });
                if (!changes) {
                    ServerLog::event("store-error", {{"during", "forwarding"}, {"error", changes.error().message()}});
                    break;
                }
                if (!changes->empty())
                    forwardedUpTo_ = changes->back().second.sequence;
                forward(std::move(*changes));
            } while (forwardAgain_ && !stopping_);
            forwarding_ = false;
        },
        ServerLog::reportEscape);
}

void Core::forward(std::vector<std::pair<std::string, Entry>> changes) {
    for (auto& [space, entry] : changes) {
        Origin origin{.session = {}, .toAll = true};  // unless this server made it
        {
            std::lock_guard lock(mutex_);
            if (auto found = origins_.find(entry.sequence); found != origins_.end()) {
                origin = std::move(found->second);
                origins_.erase(found);
            }
        }
        const auto members = spaces_.find(space);
        if (members == spaces_.end())
            continue;
        std::vector<std::shared_ptr<DeviceSession>> targets;
        const auto sender = origin.session.lock();
        for (const auto& member : members->second) {
            auto session = member.lock();
            if (session && session->isGreeted() && (origin.toAll || session != sender))
                targets.push_back(std::move(session));
        }
        if (targets.empty() || !fitsOneMessage(entry, space, ""))
            continue;
        for (auto& session : targets)
            session->send(messageFor(entry, session->device()));
    }
    // Origins of changes that a later change at the same path replaced before they were seen.
    std::lock_guard lock(mutex_);
    std::erase_if(origins_, [this](const auto& item) { return item.first <= forwardedUpTo_; });
}

void Core::startWatchingStore() {
    // A store that announces commits (other instances' among them) is heard at once; the poll
    // below stays, for the stores that cannot and for announcements lost with a connection.
    store_->watch({
        .changed = [this] { asio::post(io_, [this] { forwardNewChanges(); }); },
        // Devices of a server that cannot reach its store would be served a stale state: they are
        // sent away, to come back and reconcile once it is reachable again.
        .reachability =
            [this](bool reachable) {
                asio::post(io_, [this, reachable] {
                    storeReachable_ = reachable;
                    if (!reachable)
                        disconnectAll(CloseCode::tryAgainLater);
                });
            },
    });
    asio::co_spawn(io_, watchStore(), ServerLog::reportEscape);
}

asio::awaitable<void> Core::watchStore() {
    auto nextCollection = std::chrono::steady_clock::now();
    while (!stopping_) {
        if (std::chrono::steady_clock::now() >= nextCollection) {
            nextCollection += std::chrono::hours(1);
            const auto cutoff = std::chrono::system_clock::now() - config_.versionRetention;
            const std::int64_t cutoffNs =
                std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count();
            if (auto error = co_await onStore([cutoffNs](Store& store) { return store.collect(cutoffNs); }))
                ServerLog::event("store-error", {{"during", "collection"}, {"error", error.message()}});
        }
        watchTimer_.expires_after(config_.changePoll);
        co_await watchTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
        // While the store is known to be away, polling it would only repeat its error.
        if (!stopping_ && storeReachable_)
            forwardNewChanges();
    }
}

}  // namespace zarnith::server
