// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/MessageStream.h"
#include "protocol/Result.h"
#include "server/Rules.h"
#include "server/ServerConfig.h"
#include "server/Store.h"

namespace zarnith::server {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

class DeviceSession;
enum class CloseCode : std::uint16_t;

// A message on its way to a device: whole text, or a source that reads a file as it goes out.
struct Outgoing {
    std::string text;
    std::shared_ptr<MessageSource> source;
    std::uint64_t size = 0;    // bytes on the wire
    std::uint64_t memory = 0;  // what it holds while queued, counted against the device's queue bound

    static Outgoing ofText(std::string text) {
        const std::uint64_t size = text.size();
        return {std::move(text), nullptr, size, size};
    }
};

// What every connection of one server shares: the store and the thread it runs on, the batching
// of incoming changes, the devices connected to each space and the forwarding of changes to them.
//
// Network work runs on one I/O thread; store work runs on one store thread, so a slow disk never
// stalls a connection. Everything here but submit()'s queue belongs to the I/O thread.
class Core {
public:
    Core(ServerConfig config, std::unique_ptr<Store> store, Executor io);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const ServerConfig& config() const { return config_; }
    const ServerLimits& limits() const { return config_.limits; }
    const Executor& io() const { return io_; }

    // Runs `work` on the store thread; the awaitable resumes on the caller's executor with its
    // result. Inside a coroutine, pass only a lambda without captures of class type (see below).
    template <class Work>
    asio::awaitable<std::invoke_result_t<Work&, Store&>> onStore(Work work) {
        using Value = std::invoke_result_t<Work&, Store&>;
        return asio::co_spawn(
            storeThread_.get_executor(),
            [store = store_.get(), work = std::move(work)]() mutable -> asio::awaitable<Value> {
                co_return work(*store);
            },
            asio::use_awaitable);
    }

    // Store work that coroutines ask for. These are plain functions on purpose: GCC 12 destroys
    // a lambda's captures twice when the lambda is a temporary inside a coroutine's co_await.
    // The space a token belongs to; nothing for a token unknown or revoked.
    asio::awaitable<Result<std::optional<TokenRecord>>> authenticate(std::string_view token);
    // The manifest endpoint's body for a space: each live file with its time.
    asio::awaitable<Result<std::string>> manifestBody(std::string space);
    asio::awaitable<Result<bool>> heldTime(std::string space, std::string path, std::int64_t mtimeNs);
    // What a device that greeted with `manifest` is to be sent.
    asio::awaitable<Result<Rules::Reconciliation>> reconciliation(std::string space, Manifest manifest);

    // The message that brings `entry` to `device`: a delete, or a put read from the store as it
    // goes out. I/O thread.
    Outgoing messageFor(const Entry& entry, const std::string& device);
    // Whether the entry's message fits in what a device accepts; a put that does not is logged
    // ("too-large") and is never to be sent.
    bool fitsOneMessage(const Entry& entry, std::string_view space, std::string_view device) const;
    // A staging file for a content arriving from a device. I/O thread.
    Result<std::unique_ptr<StagedContent>> stage() { return store_->stage(); }

    // --- Devices ---
    // False when the server or the space has no room for another connection.
    bool join(const std::shared_ptr<DeviceSession>& session);
    void leave(DeviceSession& session);
    void closeAll();
    void disconnectAll(CloseCode code);

    // Records `change` in the next batch. `done` runs on the I/O thread once the batch has
    // committed (or failed); the change is forwarded to the space's devices other than `origin`
    // (all of them when `origin` is null) right after.
    using Done = std::function<void(Result<ChangeResult>)>;
    void submit(Change change, std::shared_ptr<DeviceSession> origin, Done done);

    // Waits for the store work queued so far; the store thread takes no more work after.
    void joinStore();

    // Starts looking for changes made outside this server (a restore, another instance): at once
    // where the store announces them, and every config().changePoll.
    void startWatchingStore();

private:
    struct Pending {
        Change change;
        std::weak_ptr<DeviceSession> origin;
        Done done;
    };
    struct Origin {
        std::weak_ptr<DeviceSession> session;
        bool toAll = false;
    };

    void flushBatch();  // store thread
    void forwardNewChanges();
    void forward(std::vector<std::pair<std::string, Entry>> changes);
    asio::awaitable<void> watchStore();

    const ServerConfig config_;
    std::unique_ptr<Store> store_;  // let go first, so that it signals nothing to a Core half gone
    const Executor io_;
    asio::thread_pool storeThread_{1};

    // Shared by the I/O and store threads.
    std::mutex mutex_;
    std::deque<Pending> pending_;
    bool flushScheduled_ = false;
    // Who made each committed change that is not yet forwarded.
    std::unordered_map<std::int64_t, Origin> origins_;

    // I/O thread only.
    std::map<std::string, std::vector<std::weak_ptr<DeviceSession>>> spaces_;
    std::size_t connections_ = 0;
    std::int64_t forwardedUpTo_ = -1;
    bool forwarding_ = false;
    bool forwardAgain_ = false;
    bool storeReachable_ = true;  // as the store last said, where it says
    asio::steady_timer watchTimer_;
    bool stopping_ = false;
};

}  // namespace zarnith::server
