// SPDX-License-Identifier: Apache-2.0
#include "server/DeviceSession.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "protocol/Messages.h"
#include "server/DeviceRequests.h"
#include "server/SpaceService.h"
#include "server/ServerLog.h"

namespace zarnith::server {
namespace {

std::string number(std::int64_t value) { return std::to_string(value); }

}  // namespace

// Appends each decoded piece to the staged file and returns the append's error unchanged.
std::error_code StagingSink::write(std::string_view bytes) { return file_->append(bytes); }

// Armed to expire never, so a wait on progress_ ends only when notify() cancels it.
DeviceSession::DeviceSession(Core& core, std::string peer) : core_(core), peer_(std::move(peer)), progress_(core.io()) {
    progress_.expires_at(asio::steady_timer::time_point::max());
}

DeviceSession::~DeviceSession() = default;

// Until the greeting, only a "hello" is acted on. Any other message, including one that could not
// be read, waits the refusal delay and then stops reading with a policy close. After the greeting,
// a bad message is only logged, and reading goes on with the default Verdict.
asio::awaitable<DeviceSession::Verdict> DeviceSession::handle(Result<ParsedMessage> message) {
    const boost::json::object* object = message ? message->json.if_object() : nullptr;
    const std::optional<std::string_view> type = object ? Messages::stringMember(*object, "type") : std::nullopt;
    if (!greeted_) {
        if (type == "hello")
            co_return co_await greet(*object);
        ServerLog::event("refused", {{"peer", peer_}, {"reason", "first message is not a greeting"}});
        co_await waitFor(nullptr);
        co_return Verdict{false, CloseCode::policy};
    }
    if (!message) {
        refuse("message", "", message.error().message());
    } else if (type == "put" || type == "delete") {
        // Only a StagingSink gives a staged file. Any other sink leaves staged null, so readChange
        // takes the decoded bytes instead.
        DeviceRequests::ArrivedData data{std::move(message->data), nullptr, message->dataWriteError};
        if (auto* sink = dynamic_cast<StagingSink*>(message->dataSink.get()))
            data.staged = sink->file();
        // Awaited, so handle() does not return until the change has passed the ingest bound. This
        // holds back the transport's next read while too much input is in flight.
        co_await receiveChange(*object, std::move(data), type == "put");
    } else {
        refuse("message", "", type ? "unknown type" : "no type");
    }
    co_return Verdict{};
}

asio::awaitable<DeviceSession::Verdict> DeviceSession::greet(const boost::json::object& hello) {
    // A hello without a token is authenticated with an empty token.
    const std::string token(Messages::stringMember(hello, "token").value_or(""));
    auto found = co_await core_.authenticate(token);
    if (!found) {
        // Not the device's fault: it is to come back, not to be told its token is refused.
        ServerLog::event("store-error", {{"during", "greeting"}, {"error", found.error().message()}});
        co_await waitFor(nullptr);
        co_return Verdict{false, CloseCode::tryAgainLater};
    }
    if (!*found) {
        ServerLog::event("refused", {{"peer", peer_}, {"reason", "unknown token"}});
        co_await waitFor(nullptr);
        co_return Verdict{false, CloseCode::policy};
    }
    space_ = (*found)->space;
    device_ = std::string(Messages::stringMember(hello, "name").value_or(""));
    // The hub may turn the device away. It then stays ungreeted and not joined, and closes at
    // once, without the refusal delay.
    if (!core_.hub().join(space_, shared_from_this())) {
        ServerLog::event("refused",
                         {{"peer", peer_}, {"device", device_}, {"space", space_}, {"reason", "too many connections"}});
        co_return Verdict{false, CloseCode::tryAgainLater};
    }
    // Set only after a successful join, so ended() leaves the hub only for a session that was in
    // it.
    joined_ = true;
    greeted_ = true;
    ServerLog::event("connected",
                     {{"device", device_}, {"token_name", (*found)->name}, {"space", space_}, {"peer", peer_}});
    // The reconciliation runs beside the reading, so that the device's own messages keep flowing
    // while a large space is sent to it.
    asio::co_spawn(core_.io(),
                   reconcile(shared_from_this(), DeviceRequests::readManifest(hello.if_contains("manifest"))),
                   ServerLog::reportEscape);
    co_return Verdict{};
}

// `alive` keeps the session for as long as the coroutine runs.
asio::awaitable<void> DeviceSession::reconcile(std::shared_ptr<DeviceSession> /*alive*/, Manifest manifest) {
    // The plan is computed from the device's manifest. If the store fails, the device is
    // disconnected with try-again-later and is sent nothing.
    auto plan = co_await core_.reconciliation(space_, std::move(manifest));
    if (!plan) {
        ServerLog::event("store-error",
                         {{"during", "greeting"}, {"device", device_}, {"error", plan.error().message()}});
        disconnect(CloseCode::tryAgainLater);
        co_return;
    }
    // Recorded before anything is sent, so the device's puts for these paths are marked as offline
    // edits when they arrive.
    offlineEdits_.insert(plan->offlineEdits.begin(), plan->offlineEdits.end());
    // Deletes are queued all at once, without waiting for the outbox to drain.
    for (const Entry& entry : plan->deletes)
        send(core_.hub().messageFor(entry, device_));
    // Files are queued as the queue drains, so that a device new to a large space does not have
    // the whole space queued at once, and changes forwarded meanwhile are not stuck behind it.
    const std::uint64_t highWater = core_.limits().sendQueueBytes / 4;
    for (const Entry& entry : plan->puts) {
        // Rechecked on each notify(), which takeOutgoing() and ended() call. ended_ ends the wait
        // so a closed session does not wait forever.
        co_await waitFor(
            [this, highWater] { return ended_ || (outboxBytes_ < highWater && outboxMemory_ < highWater); });
        if (ended_)
            co_return;
        // An entry too large for one message is skipped.
        if (core_.hub().fitsOneMessage(entry, space_, device_))
            send(core_.hub().messageFor(entry, device_));
    }
    // The requests for the device's own files go out after all the puts.
    if (!plan->requests.empty() && !ended_)
        send(Outgoing::ofText(Messages::request(plan->requests)));
    ServerLog::event("reconciled", {{"device", device_},
                                    {"space", space_},
                                    {"deletes", number(static_cast<std::int64_t>(plan->deletes.size()))},
                                    {"puts", number(static_cast<std::int64_t>(plan->puts.size()))},
                                    {"requests", number(static_cast<std::int64_t>(plan->requests.size()))}});
}

asio::awaitable<void> DeviceSession::receiveChange(const boost::json::object& message, DeviceRequests::ArrivedData data,
                                                   bool isPut) {
    // Kept before data is moved into readChange, which consumes it.
    const std::error_code stagingError = data.stagingError;
    auto read = DeviceRequests::readChange(message, std::move(data), isPut);
    if (const auto* refusal = std::get_if<DeviceRequests::Refusal>(&read)) {
        refuse(isPut ? "put" : "delete", refusal->path, refusal->reason);
        co_return;
    }
    // A put that fails its checks is refused even when staging also failed. One that passes but
    // could not be staged is dropped without any reply to the device.
    if (isPut && stagingError) {
        // Not the device's fault: its verification sends the file again.
        ServerLog::event("store-error", {{"during", "staging"},
                                         {"device", device_},
                                         {"path", std::get<Change>(read).entry.path},
                                         {"error", stagingError.message()}});
        co_return;
    }
    Change change = std::move(std::get<Change>(read));
    change.space = space_;
    change.entry.device = device_;
    if (isPut)
        change.editedOffline = offlineEdits_.erase(change.entry.path) > 0;

    // Reading pauses while too much of this device's input waits for the disk.
    const auto& limits = core_.limits();
    // Waits until both the bytes and the number of changes in flight are under their limits, or
    // the session has ended.
    co_await waitFor([this, &limits] {
        return ended_ || (ingestBytes_ < limits.ingestBytesInFlight && ingestChanges_ < limits.ingestChangesInFlight);
    });
    // Taken before the change moves into the callback, so the callback subtracts exactly what was
    // added here.
    const std::uint64_t size = change.entry.size;
    ingestBytes_ += size;
    ++ingestChanges_;
    auto self = shared_from_this();
    // The copy goes to the store, while the original rides in the callback for settle().
    Change submitted = change;
    // self keeps the session alive until the store answers. The callback releases the ingest
    // budget and wakes waiters before settling, so a paused read resumes even if settling sends
    // more.
    core_.submit(std::move(submitted), self, [self, change = std::move(change), size](Result<ChangeResult> result) {
        self->ingestBytes_ -= size;
        --self->ingestChanges_;
        self->notify();
        self->settle(change, result);
    });
}

// A store error is only logged, and nothing is sent to the device.
void DeviceSession::settle(const Change& change, const Result<ChangeResult>& result) {
    const Entry& entry = change.entry;
    const std::string_view kind = entry.kind == Entry::Kind::file ? "put" : "delete";
    if (!result) {
        // The device learns of it through its verification, which sends the file again.
        ServerLog::event(
            "store-error",
            {{"during", kind}, {"device", device_}, {"path", entry.path}, {"error", result.error().message()}});
        return;
    }
    switch (result->outcome) {
    case Outcome::accepted:
        ServerLog::event(
            entry.kind == Entry::Kind::file ? "accepted" : "deleted",
            {{"device", device_}, {"space", space_}, {"path", entry.path}, {"time", number(entry.timeNs)}});
        break;
    // An unchanged change is not logged. A conflict is logged in followUp() when a copy is made.
    case Outcome::unchanged: break;
    case Outcome::stale:
        ServerLog::event("stale", {{"device", device_}, {"space", space_}, {"kind", kind}, {"path", entry.path}});
        break;
    case Outcome::conflict: break;
    }
    // When the follow-up depends on the time the store holds for the path, that time is looked up
    // in a separate coroutine first. Otherwise the follow-up is applied at once.
    if (followUpNeedsHeldTime(change, *result))
        asio::co_spawn(core_.io(), settleStale(shared_from_this(), change, *result), ServerLog::reportEscape);
    else
        followUp(change, followUps(change, *result, device_));
}

asio::awaitable<void> DeviceSession::settleStale(std::shared_ptr<DeviceSession> /*alive*/, Change change,
                                                 ChangeResult result) {
    // If the lookup fails, followUps is given no held time rather than a guess.
    auto held = co_await core_.heldTime(space_, change.entry.path, change.entry.timeNs);
    followUp(change, followUps(change, result, device_, held ? std::optional<bool>(*held) : std::nullopt));
}

// The conflict copy is recorded before the retimed winner. The send-back goes only to a live
// session, and only if it fits in one message.
void DeviceSession::followUp(const Change& change, FollowUps next) {
    if (next.conflictCopy) {
        ServerLog::event("conflict", {{"device", device_},
                                      {"space", space_},
                                      {"path", change.entry.path},
                                      {"copy", next.conflictCopy->entry.path}});
        record(std::move(*next.conflictCopy));
    }
    if (next.retimedWinner)
        record(std::move(*next.retimedWinner));
    if (next.sendBack && !ended_ && core_.hub().fitsOneMessage(*next.sendBack, space_, device_))
        send(core_.hub().messageFor(*next.sendBack, device_));
}

// Recorded on the device's behalf and forwarded to every device, the device itself included.
void DeviceSession::record(Change change) {
    std::string path = change.entry.path;
    // Submitted with no session, so nothing settles on the device's side; only a store error is
    // logged.
    core_.submit(std::move(change), nullptr, [path = std::move(path)](Result<ChangeResult> recorded) {
        if (!recorded)
            ServerLog::event("store-error",
                             {{"during", "conflict"}, {"path", path}, {"error", recorded.error().message()}});
    });
}

DataSinkFactory DeviceSession::stagingSinks() {
    // Captures this without ownership. A new staging file is made for each put.
    return [this]() -> Result<std::shared_ptr<DataSink>> {
        // A peer that has not greeted is given no room on the disk; its message is refused anyway.
        if (!greeted_)
            return std::make_error_code(std::errc::permission_denied);
        // Each call stages a new file in the store.
        auto staged = core_.stage();
        if (!staged)
            return staged.error();
        return std::shared_ptr<DataSink>(std::make_shared<StagingSink>(std::move(*staged)));
    };
}

// Only logs the refusal; the connection stays open.
void DeviceSession::refuse(std::string_view what, std::string_view path, std::string_view reason) {
    ServerLog::event("refused",
                     {{"device", device_}, {"space", space_}, {"kind", what}, {"path", path}, {"reason", reason}});
}

// A message for an ended session is dropped. The bound applies only when the queue is not empty:
// with a bound of 100, a queue holding 60 and a message of 50 disconnects, but an empty queue
// takes a message of 150.
void DeviceSession::send(Outgoing message) {
    if (ended_)
        return;
    if (!outbox_.empty() && outboxMemory_ + message.memory > core_.limits().sendQueueBytes) {
        ServerLog::event("disconnected", {{"device", device_}, {"space", space_}, {"reason", "send queue full"}});
        disconnect(CloseCode::tryAgainLater);
        return;
    }
    outboxBytes_ += message.size;
    outboxMemory_ += message.memory;
    outbox_.push_back(std::move(message));
    wakeWriter();
}

// notify() lets waiters on the outbox, such as reconcile(), recheck their condition.
std::optional<Outgoing> DeviceSession::takeOutgoing() {
    if (outbox_.empty())
        return std::nullopt;
    Outgoing next = std::move(outbox_.front());
    outbox_.pop_front();
    outboxBytes_ -= next.size;
    outboxMemory_ -= next.memory;
    notify();
    return next;
}

// Only asks the transport to close. ended_ is set when ended() is called.
void DeviceSession::disconnect(CloseCode code) {
    if (ended_)
        return;
    close(code);
}

// Runs its work only once. It clears the outbox and its counters, leaves the hub if joined, and
// wakes every waiter, which then sees ended_.
void DeviceSession::ended() {
    if (ended_)
        return;
    ended_ = true;
    outbox_.clear();
    outboxBytes_ = 0;
    outboxMemory_ = 0;
    if (joined_) {
        core_.hub().leave(space_, *this);
        ServerLog::event("disconnected", {{"device", device_}, {"space", space_}, {"peer", peer_}});
    }
    notify();
}

// Without a condition: the fixed pause before a refusal.
asio::awaitable<void> DeviceSession::waitFor(std::function<bool()> condition) {
    // as_tuple turns a cancellation into a result rather than an exception.
    if (!condition) {
        asio::steady_timer pause(core_.io(), core_.limits().refusalDelay);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    // Loops because notify() wakes every waiter. A waiter whose condition is still false waits
    // again.
    while (!condition()) {
        co_await progress_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

void DeviceSession::notify() {
    // Cancelling wakes every waiter at once; the timer stays armed for the next wait.
    progress_.cancel();
    // Re-armed at once, so later waits block until the next notify().
    progress_.expires_at(asio::steady_timer::time_point::max());
}

}  // namespace zarnith::server
