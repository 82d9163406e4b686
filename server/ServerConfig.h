// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace zarnith::server {

// Every limit the server puts on its peers. A peer is hostile until proven otherwise: each of
// these keeps a slow or malicious device from holding memory, connections or time without bound.
struct ServerLimits {
    // The largest message a device may send, the same as a client accepts.
    std::uint64_t maxMessage = 268'435'456;
    // TCP accepted to WebSocket (or HTTP request) complete, TLS included.
    std::chrono::seconds handshakeTimeout{30};
    // A connection silent for this long is pinged at half of it and dropped at its end; this also
    // bounds a message that stalls halfway.
    std::chrono::seconds idleTimeout{60};
    // The pause before a connection with a bad token or no greeting is closed, the same for every
    // refusal so that it tells nothing about which tokens exist.
    std::chrono::milliseconds refusalDelay{1000};
    // Memory held by the messages waiting to go out to one device (a queued put holds its entry,
    // not its file). A device that falls this far behind is disconnected; it catches up through
    // its next greeting.
    std::uint64_t sendQueueBytes = 64ull * 1024 * 1024;
    // Changes read from one device and not yet committed: reading pauses above this.
    std::uint64_t ingestBytesInFlight = 256ull * 1024 * 1024;
    std::size_t ingestChangesInFlight = 4096;
    std::size_t maxConnectionsPerSpace = 64;
    std::size_t maxConnections = 4096;
    // Changes committed in one transaction.
    std::size_t batchChanges = 2048;
    std::uint64_t batchBytes = 64ull * 1024 * 1024;
};

struct ServerConfig {
    std::string listenAddress = "127.0.0.1";
    unsigned short port = 8080;
    std::filesystem::path tlsCertificate;  // PEM chain; with tlsKey, serve wss/https
    std::filesystem::path tlsKey;
    // How long a replaced or deleted content stays restorable.
    std::chrono::hours versionRetention{24 * 30};
    // How often the store is asked for changes made by other processes (a restore).
    std::chrono::milliseconds changePoll{1000};
    ServerLimits limits;
};

}  // namespace zarnith::server
