// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zarnith::e2e {

// A device's network path to the server: a TCP relay on 127.0.0.1 that passes bytes both ways
// until it is cut. Cut, it drops every connection and closes each new one at once, as a device
// that lost its network sees it; restored, it relays again. Stalled, it keeps the connections but
// holds every byte either side sends from then on until it is released, as a link that stops
// moving for a while. The server itself keeps running.
class NetworkLink {
public:
    explicit NetworkLink(unsigned short serverPort);
    ~NetworkLink();
    NetworkLink(const NetworkLink&) = delete;
    NetworkLink& operator=(const NetworkLink&) = delete;

    std::string wsUrl() const;
    unsigned short port() const { return port_; }
    // Connections the device opened through the link so far.
    std::size_t connections() const { return connections_; }
    void cut();
    void restore();
    void stall();
    // Stalls the link once `bytes` more have passed from the device to the server: a stream cut off
    // at a point the test chose, however fast the device sends.
    void stallAfter(std::size_t bytes);
    // Whether the link is stalled within `timeout`.
    bool waitUntilStalled(std::chrono::milliseconds timeout);
    void release();

private:
    void acceptLoop();
    void relay(int deviceSide);
    void pump(int from, int to, bool towardsServer);
    void countTowardsServer(std::size_t bytes);
    void waitWhileStalled();

    unsigned short serverPort_;
    unsigned short port_ = 0;
    int listener_ = -1;
    std::atomic<bool> cut_{false};
    std::atomic<bool> ending_{false};
    std::atomic<std::size_t> connections_{0};
    std::mutex mutex_;
    std::condition_variable released_;
    bool stalled_ = false;
    std::optional<std::size_t> bytesBeforeStall_;
    std::vector<int> open_;  // both sides of every relayed connection
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace zarnith::e2e
