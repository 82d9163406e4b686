// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "protocol/MessageReader.h"
#include "protocol/PathKey.h"
#include "server/Core.h"
#include "server/DeviceRequests.h"
#include "server/Hub.h"
#include "server/Outgoing.h"
#include "server/SpaceService.h"

namespace zarnith::server {

// Takes a put's data as it is decoded into a staging file of the store, so that a device's file is
// never held in memory. The file goes with the sink: a put refused or cut short leaves nothing.
class StagingSink final : public DataSink {
public:
    explicit StagingSink(std::unique_ptr<StagedContent> file) : file_(std::move(file)) {}
    std::error_code write(std::string_view bytes) override;
    const std::shared_ptr<StagedContent>& file() const { return file_; }

private:
    std::shared_ptr<StagedContent> file_;
};

// The protocol as the server speaks it to one device: the greeting and its reconciliation, the
// device's puts and deletes, and the messages queued to go out. The transport (a WebSocket, plain
// or TLS) reads messages into handle() and drains the outbox; this class never sees a socket.
// Everything here runs on the server's I/O thread.
class DeviceSession : public HubMember, public std::enable_shared_from_this<DeviceSession> {
public:
    DeviceSession(Core& core, std::string peer);
    ~DeviceSession() override;

    // What the transport does after a message.
    struct Verdict {
        bool keepReading = true;
        CloseCode code = CloseCode::policy;
    };
    asio::awaitable<Verdict> handle(Result<ParsedMessage> message);
    // The connection has ended, for whatever reason.
    void ended();

    // Queues a message. A device whose queue would hold more memory than the bound is
    // disconnected instead; an empty queue takes any message.
    void send(Outgoing message) override;
    // Where the data of this device's next put goes as it is read: a staging file of the store.
    DataSinkFactory stagingSinks();
    // Closes the connection from the server's side.
    void disconnect(CloseCode code) override;

    const std::string& space() const { return space_; }
    const std::string& device() const override { return device_; }
    bool isGreeted() const override { return greeted_; }

protected:
    // The transport's side: the next message to write, if any, and the signals to act.
    std::optional<Outgoing> takeOutgoing();
    virtual void wakeWriter() = 0;
    virtual void close(CloseCode code) = 0;
    Core& core() { return core_; }
    const std::string& peer() const { return peer_; }

private:
    asio::awaitable<Verdict> greet(const boost::json::object& hello);
    asio::awaitable<void> reconcile(std::shared_ptr<DeviceSession> self, Manifest manifest);
    asio::awaitable<void> receiveChange(const boost::json::object& message, DeviceRequests::ArrivedData data,
                                        bool isPut);
    void settle(const Change& change, const Result<ChangeResult>& result);
    asio::awaitable<void> settleStale(std::shared_ptr<DeviceSession> self, Change change, ChangeResult result);
    void followUp(const Change& change, FollowUps next);
    void record(Change change);
    void refuse(std::string_view what, std::string_view path, std::string_view reason);
    asio::awaitable<void> waitFor(std::function<bool()> condition);
    void notify();

    Core& core_;
    const std::string peer_;
    std::string space_;
    std::string device_;
    bool greeted_ = false;
    bool joined_ = false;
    bool ended_ = false;
    // Keys of paths the greeting found edited offline: their put is kept as a conflict copy.
    std::set<std::string> offlineEdits_;

    std::deque<Outgoing> outbox_;
    std::uint64_t outboxBytes_ = 0;   // on the wire: how far behind the device is
    std::uint64_t outboxMemory_ = 0;  // held meanwhile: what the queue bound counts
    std::uint64_t ingestBytes_ = 0;
    std::size_t ingestChanges_ = 0;
    // Woken whenever the outbox or the ingest counters shrink.
    asio::steady_timer progress_;
};

}  // namespace zarnith::server
