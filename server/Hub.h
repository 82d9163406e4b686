// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "server/Outgoing.h"
#include "server/ServerConfig.h"
#include "server/Store.h"

namespace zarnith::server {

class CommitQueue;
class StoreWorker;

// A connected device as the hub sees it, whatever front end it came by.
class HubMember {
public:
    virtual ~HubMember() = default;
    // Queues a message; a device too far behind is disconnected instead.
    virtual void send(Outgoing message) = 0;
    virtual void disconnect(CloseCode code) = 0;
    // Changes are forwarded only to devices that have greeted.
    virtual bool isGreeted() const = 0;
    virtual const std::string& device() const = 0;
};

// The devices connected to each space, and the forwarding of the store's changes to them in the
// store's order, whoever made them. I/O thread only.
class Hub {
public:
    Hub(Store& store, StoreWorker& worker, CommitQueue& commits, const ServerLimits& limits,
        boost::asio::any_io_executor io);

    // False when the server or the space has no room for another connection.
    bool join(const std::string& space, const std::shared_ptr<HubMember>& member);
    void leave(const std::string& space, const HubMember& member);
    // No one joins after.
    void stop() { stopping_ = true; }
    void disconnectAll(CloseCode code);

    // The message that brings `entry` to `device`: a delete, or a put read from the store as it
    // goes out.
    Outgoing messageFor(const Entry& entry, const std::string& device);
    // Whether the entry's message fits in what a device accepts; a put that does not is logged
    // ("too-large") and is never to be sent.
    bool fitsOneMessage(const Entry& entry, std::string_view space, std::string_view device) const;

    // Asks the store what it committed since the last forwarding, and forwards it.
    void forwardNewChanges();

private:
    void forward(std::vector<std::pair<std::string, Entry>> changes);

    Store& store_;
    StoreWorker& worker_;
    CommitQueue& commits_;
    const ServerLimits& limits_;
    const boost::asio::any_io_executor io_;

    std::map<std::string, std::vector<std::weak_ptr<HubMember>>> spaces_;
    std::size_t connections_ = 0;
    std::int64_t forwardedUpTo_ = -1;
    bool forwarding_ = false;
    bool forwardAgain_ = false;
    bool stopping_ = false;
};

}  // namespace zarnith::server
