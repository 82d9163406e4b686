// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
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
    void release();

private:
    void acceptLoop();
    void relay(int deviceSide);
    void pump(int from, int to);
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
    std::vector<int> open_;  // both sides of every relayed connection
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace zarnith::e2e
