// SPDX-License-Identifier: Apache-2.0
#include "server/Hub.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>

#include "protocol/Messages.h"
#include "server/CommitQueue.h"
#include "server/ServerLog.h"
#include "server/StoreWorker.h"
#include "server/StoredPut.h"

namespace zarnith::server {

Hub::Hub(Store& store, StoreWorker& worker, CommitQueue& commits, const ServerLimits& limits,
         boost::asio::any_io_executor io)
    : store_(store), worker_(worker), commits_(commits), limits_(limits), io_(std::move(io)) {
    // Only what happens from now on is forwarded; a device learns the past from its greeting.
    const Result<std::int64_t> last = store_.lastSequence();
    // If the store cannot answer now, -1 makes forwardNewChanges fetch the latest sequence first,
    // rather than forwarding all changes since -1.
    forwardedUpTo_ = last ? *last : -1;  // unknown: learnt before the first forwarding
}

bool Hub::join(const std::string& space, const std::shared_ptr<HubMember>& member) {
    auto& members = spaces_[space];
    // Members already destroyed are pruned first, so they do not take up the space's room. The
    // lookup creates the space's entry even when the join is then refused.
    std::erase_if(members, [](const auto& other) { return other.expired(); });
    if (stopping_ || connections_ >= limits_.maxConnections || members.size() >= limits_.maxConnectionsPerSpace)
        return false;
    members.push_back(member);
    ++connections_;
    return true;
}

void Hub::leave(const std::string& space, const HubMember& member) {
    auto found = spaces_.find(space);
    if (found == spaces_.end())
        return;
    auto& members = found->second;
    const auto before = members.size();
    // This removes the leaving member and any expired entries together.
    std::erase_if(members, [&](const auto& other) {
        auto held = other.lock();
        return !held || held.get() == &member;
    });
    // The count drops by how many entries went; min keeps the unsigned count from wrapping below
    // zero.
    connections_ -= std::min(connections_, before - members.size());
    // An emptied space is erased, so spaces_ keeps no key for every space ever joined.
    if (members.empty())
        spaces_.erase(found);
}

void Hub::disconnectAll(CloseCode code) {
    for (auto& [space, members] : spaces_) {
        for (auto& member : members) {
            if (auto held = member.lock())
                held->disconnect(code);
        }
    }
}

// A put carries a source that reads the stored content for this device as it goes out. Its wire
// size comes from putSize, and storedPutCost is what counts against the device's queue bound.
Outgoing Hub::messageFor(const Entry& entry, const std::string& device) {
    if (entry.kind == Entry::Kind::deletion)
        return Outgoing::ofText(Messages::deletion(entry.path, entry.timeNs));
    return {{},
            storedPut(store_, entry, device),
            Messages::putSize(entry.path, entry.timeNs, entry.hash, entry.size),
            storedPutCost(entry, device)};
}

bool Hub::fitsOneMessage(const Entry& entry, std::string_view space, std::string_view device) const {
    // Anything other than a file fits, and so does a file whose put message is within maxMessage.
    // An empty device means a forwarded change, which is logged without a device field.
    if (entry.kind != Entry::Kind::file ||
        Messages::putSize(entry.path, entry.timeNs, entry.hash, entry.size) <= limits_.maxMessage)
        return true;
    const std::string size = std::to_string(entry.size);
    const std::string largest = std::to_string(largestFileFor(entry, limits_.maxMessage));
    // Once per change forwarded, once per greeting that would have sent it.
    if (device.empty())
        ServerLog::event("too-large", {{"space", space}, {"path", entry.path}, {"size", size}, {"largest", largest}});
    else
        ServerLog::event(
            "too-large",
            {{"device", device}, {"space", space}, {"path", entry.path}, {"size", size}, {"largest", largest}});
    return false;
}

// Forwarding follows the store's order of changes, whoever made them: a change this server
// committed and one a restore made in another process reach the devices the same way.
void Hub::forwardNewChanges() {
    // A call made while a pass is running only sets forwardAgain_; the running loop makes one more
    // pass, so any number of calls meanwhile share a single extra pass.
    if (forwarding_) {
        forwardAgain_ = true;
        return;
    }
    forwarding_ = true;
    boost::asio::co_spawn(
        io_,
        [this]() -> boost::asio::awaitable<void> {
            do {
                forwardAgain_ = false;
                if (forwardedUpTo_ < 0) {
                    // Never the whole history: what happened before the store answered, devices
                    // learn from their greetings.
                    auto last = co_await worker_.run([](Store& store) { return store.lastSequence(); });
                    if (!last) {
                        ServerLog::event("store-error", {{"during", "forwarding"}, {"error", last.error().message()}});
                        // After an error, forwardedUpTo_ is unchanged and the next call asks for
                        // the same range again.
                        break;
                    }
                    forwardedUpTo_ = *last;
                    // In a do-while, continue goes to the condition, which was cleared above. This
                    // pass only sets the baseline, and the loop repeats only if another call came
                    // in meanwhile.
                    continue;
                }
                const std::int64_t since = forwardedUpTo_;
                auto changes = co_await worker_.run([since](Store& store) { return store.changesSince(since); });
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

void Hub::forward(std::vector<std::pair<std::string, Entry>> changes) {
    for (auto& [space, entry] : changes) {
        // Unless this server made it, it goes to every device.
        const CommitQueue::Origin origin =
            commits_.takeOrigin(entry.sequence).value_or(CommitQueue::Origin{.member = {}, .toAll = true});
        const auto members = spaces_.find(space);
        if (members == spaces_.end())
            continue;
        std::vector<std::shared_ptr<HubMember>> targets;
        const auto sender = origin.member.lock();
        for (const auto& member : members->second) {
            auto held = member.lock();
            if (held && held->isGreeted() && (origin.toAll || held != sender))
                targets.push_back(std::move(held));
        }
        // The size check comes after the targets are known, so a too-large change is logged only
        // when someone would have received it.
        if (targets.empty() || !fitsOneMessage(entry, space, ""))
            continue;
        for (auto& target : targets)
            target->send(messageFor(entry, target->device()));
    }
    // Origins still recorded up to the forwarded sequence are dropped, so the commit queue does
    // not keep entries for changes already handled.
    commits_.forgetUpTo(forwardedUpTo_);
}

}  // namespace zarnith::server
