// SPDX-License-Identifier: Apache-2.0
#include "tests/e2e/NetworkLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zarnith::e2e {
namespace {

// Port 0 asks the kernel for any free port.
sockaddr_in loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

// Binds to a free loopback port and reads the chosen port back with getsockname. The acceptor
// starts only after port_ is known. Any failing step throws.
NetworkLink::NetworkLink(unsigned short serverPort) : serverPort_(serverPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen for the network link");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters. cut() shuts the relayed sockets and wakes stalled pumps, and the listener's
// shutdown makes accept fail. The acceptor is joined first, so threads_ no longer grows while the
// pumps are joined.
NetworkLink::~NetworkLink() {
    ending_ = true;
    cut();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (std::thread& thread : threads_)
        thread.join();
    for (const int fd : open_)
        ::close(fd);
}

std::string NetworkLink::wsUrl() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

// Shutting down rather than closing makes each pump's read return 0, so it ends on its own; the
// descriptors stay in open_ until the destructor closes them. The notify frees pumps held by a
// stall.
void NetworkLink::cut() {
    {
        std::lock_guard lock(mutex_);
        cut_ = true;
        for (const int fd : open_)
            ::shutdown(fd, SHUT_RDWR);
    }
    released_.notify_all();
}

// Only new connections relay again; the ones cut stay shut.
void NetworkLink::restore() { cut_ = false; }

void NetworkLink::stall() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
}

void NetworkLink::stallAfter(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    bytesBeforeStall_ = bytes;
}

// True at once if already stalled. stallAfter stalls are signalled by countTowardsServer; stall()
// itself wakes no waiter.
bool NetworkLink::waitUntilStalled(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return released_.wait_for(lock, timeout, [this] { return stalled_; });
}

// Counted after a chunk is sent, so the chunk that reaches the mark passes whole and the next one
// is held. Armed at 100, a 60-byte chunk leaves 40; a following 50-byte chunk stalls the link and
// disarms the countdown.
void NetworkLink::countTowardsServer(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        if (!bytesBeforeStall_)
            return;
        if (*bytesBeforeStall_ > bytes) {
            *bytesBeforeStall_ -= bytes;
            return;
        }
        bytesBeforeStall_.reset();
        stalled_ = true;
    }
    released_.notify_all();
}

void NetworkLink::release() {
    {
        std::lock_guard lock(mutex_);
        stalled_ = false;
    }
    released_.notify_all();
}

// Cut or ending also frees the wait, so no pump hangs on a dead link or blocks the destructor.
void NetworkLink::waitWhileStalled() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return !stalled_ || ending_ || cut_; });
}

// Copies until either side ends, then ends both. What arrives while the link is stalled waits here.
void NetworkLink::pump(int from, int to, bool towardsServer) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got <= 0)
            break;
        // The stall holds data already read, so at most one buffer per direction is in flight.
        waitWhileStalled();
        for (ssize_t sent = 0; sent < got;) {
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
            const ssize_t put = ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
            // Shutting both sockets also ends the pump copying the other way.
            if (put <= 0) {
                ::shutdown(from, SHUT_RDWR);
                ::shutdown(to, SHUT_RDWR);
                return;
            }
            sent += put;
        }
        if (towardsServer)
            countTowardsServer(static_cast<std::size_t>(got));
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
}

// Interrupted accepts are retried. Any other error, including the one the destructor's shutdown
// causes, ends the loop. connections_ also counts connections refused while cut.
void NetworkLink::acceptLoop() {
    for (;;) {
        const int device = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (device < 0) {
            if (ending_ || errno != EINTR)
                return;
            continue;
        }
        ++connections_;
        if (cut_ || ending_) {
            ::close(device);
            continue;
        }
        relay(device);
    }
}

// Connects to the server on the acceptor thread, so accepts wait for it. If the server is down,
// the device sees its connection closed.
void NetworkLink::relay(int device) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(serverPort_);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(device);
        if (server >= 0)
            ::close(server);
        return;
    }
    // Checking cut_ and registering under the same lock as cut() means either cut() shuts these
    // sockets, or this sees the flag and closes them.
    std::lock_guard lock(mutex_);
    if (cut_) {  // cut while this one was connecting
        ::close(device);
        ::close(server);
        return;
    }
    open_.push_back(device);
    open_.push_back(server);
    threads_.emplace_back([this, device, server] { pump(device, server, true); });
    threads_.emplace_back([this, device, server] { pump(server, device, false); });
}

}  // namespace zarnith::e2e
