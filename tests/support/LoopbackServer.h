// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "tests/support/ManifestResponder.h"
#include "tests/support/RawFrameWriter.h"

namespace zarnith::testing {

struct ReceivedMessage {
    std::string text;
    boost::json::value json;  // null when the text is not JSON
    std::size_t connection;   // 1 for the first accepted WebSocket, 2 for the next...
    bool binary = false;
    std::chrono::steady_clock::time_point receivedAt;  // when its last byte was read, before parsing
};

// Outside the class so that it can be a default argument of the constructor.
struct LoopbackServerOptions {
    bool tls = false;              // serve wss/https with a certificate for localhost and 127.0.0.1 from a test CA
    std::size_t fragmentSize = 0;  // send messages in frames of this many bytes; 0: one frame each
};

// A sync server on 127.0.0.1 with an ephemeral port, in this process, on its own thread: it accepts
// WebSocket connections on any path, records every message clients send, lets the test push messages,
// close or cut the connection, and answers every plain HTTP GET through its ManifestResponder.
class LoopbackServer {
public:
    using Options = LoopbackServerOptions;

    explicit LoopbackServer(Options options = {});
    ~LoopbackServer();  // stops and joins; closes connections
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    unsigned short port() const;
    std::string wsUrl() const;  // "ws://127.0.0.1:PORT/ws", or "wss://localhost:PORT/ws" with tls
    std::string httpUrl(const std::string& path = "/") const;  // same host, http or https
    std::string caFile() const;                                // PEM of the test CA (tls only), to trust explicitly

    // Everything clients sent, in arrival order, over all connections.
    std::vector<ReceivedMessage> messages() const;
    // Blocks until `predicate` holds for some message received so far (checked on each arrival), or
    // timeout. Returns the first such message.
    std::optional<ReceivedMessage> waitForMessage(std::function<bool(const ReceivedMessage&)> predicate,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool waitForMessageCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::size_t connectionCount() const;  // WebSocket handshakes accepted so far
    bool waitForConnectionCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool isConnected() const;  // a WebSocket connection is open now
    // Blocks until no WebSocket connection is open.
    bool waitForDisconnect(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // To the current (latest) connection; nothing happens when there is none.
    void sendText(std::string text);
    void sendBinary(std::string bytes);
    void closeConnection();  // a normal close frame (1000) from the server
    void closeConnection(std::uint16_t code);
    void dropConnection();  // the TCP connection cut without a close frame

    // Faults, to the current connection. Writes `bytes` unframed onto the connection (below the
    // WebSocket layer, inside TLS when there is TLS), then cuts it as dropConnection() does.
    void sendRawThenCut(std::string bytes);
    // Writes `message` frame by frame; stops at the first failed write. Only one stream at a time.
    void streamMessage(StreamedMessage message);
    // Blocks until the stream started last has ended, whether complete or cut short.
    std::optional<StreamOutcome> waitForStreamEnd(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Close code of the last close frame a client sent, if any.
    std::optional<int> lastCloseCode() const;
    // Blocks until the client of the latest connection has sent a close frame.
    bool waitForClientClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Upgrade requests are answered with 403 while this is on.
    void refuseWebSockets(bool on);
    // While on, every message received (the greeting first) is answered with close code 1008, as
    // the server refuses a token it does not know.
    void refuseTokens(bool on);

    // While on, a WebSocket whose opening handshake has been answered is not yet taken in as the
    // current connection, as when the server's thread is slow to get to it: its client already
    // counts itself connected. What the test sends meanwhile waits for that connection.
    void holdAdmissions(bool on);

    // While on, TCP connections are accepted and then held open without reading or answering
    // anything (no TLS, no HTTP, no WebSocket handshake). Those already held stay so.
    void stallConnections(bool on);
    std::size_t stalledConnectionCount() const;

    // HTTP: a GET on any path answers the manifest response (200 and "{}" until set) and is recorded.
    void setManifestResponse(unsigned status, std::string body);
    std::vector<ManifestRequest> manifestRequests() const;
    // While on, GETs are recorded but never answered; the connection stays open until the client
    // gives up on it.
    void holdManifestRequests(bool on);
    // Later answers are written in `pieces` parts (headers included) with `pause` before each part
    // but the first; 0 pieces: at once.
    void trickleManifestResponses(std::size_t pieces, std::chrono::milliseconds pause);
    // Answers GET with the server's own view instead: path -> mtime_ns built from the put and delete
    // messages received so far.
    void serveOwnManifest(bool on);
    std::string ownManifest() const;  // that view as the JSON text a GET would return

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A certificate authority and a server certificate it issued for "localhost" and 127.0.0.1, made
// afresh (keys included) so that no private key is ever stored in the repository.
struct TestCertificates {
    std::string caPem;
    std::string serverCertificatePem;
    std::string serverKeyPem;
};
TestCertificates makeTestCertificates();

}  // namespace zarnith::testing
