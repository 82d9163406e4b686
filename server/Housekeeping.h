// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/ServerConfig.h"
#include "server/Store.h"

namespace zarnith::server {

class Hub;
class StoreWorker;

// Watching the store for changes made outside this server (a restore, another instance) and
// collecting what is past keeping. I/O thread only.
class Housekeeping {
public:
    Housekeeping(Store& store, StoreWorker& worker, Hub& hub, const ServerConfig& config,
                 boost::asio::any_io_executor io);

    // At once where the store announces changes, and every config.changePoll; a collection every
    // hour, the first at once.
    void start();
    void stop();

private:
    boost::asio::awaitable<void> run();

    Store& store_;
    StoreWorker& worker_;
    Hub& hub_;
    const ServerConfig& config_;
    const boost::asio::any_io_executor io_;
    boost::asio::steady_timer timer_;
    bool storeReachable_ = true;  // as the store last said, where it says
    bool stopping_ = false;
};

}  // namespace zarnith::server
