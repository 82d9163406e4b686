// SPDX-License-Identifier: Apache-2.0
// Where the access token may go: into the greeting and the manifest request's Authorization header,
// nowhere else (no log line, no other message or header), and only inside TLS when the address says
// wss.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/json/serialize.hpp>

#include "protocol/Base64.h"
#include "tests/support/EngineHarness.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RunTask.h"
#include "tests/support/SyncClientProbe.h"

namespace zarnith {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LoopbackServer;
using testing::ReceivedMessage;

const std::string token = "tk-Q7zP3-unmistakable-91XK";

std::string typeOf(const ReceivedMessage& message) {
    const auto* object = message.json.if_object();
    const auto* type = object ? object->if_contains("type") : nullptr;
    return type && type->is_string() ? std::string(type->get_string()) : std::string();
}

bool isHello(const ReceivedMessage& message) { return typeOf(message) == "hello"; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// An engine with the distinctive token on a temporary folder, its log lines collected.
class TokenEngine {
public:
    explicit TokenEngine(std::string url, SyncRuntime runtime = unwatched(), std::string secret = token) {
        client_ = SyncClient::create(
            SyncConfig{(folder_ / "sync").string(), std::move(url), "token-test", std::move(secret)},
            // The log is shared with the callback: a task may still report after the engine's last
            // reference is seen gone, and that sighting orders nothing.
            [log = log_](const std::string& line) {
                std::lock_guard lock(log->mutex);
                log->lines.push_back(line);
            },
            [](bool) {}, [] {}, std::move(runtime));
    }
    ~TokenEngine() {
        client_->stop();
        std::weak_ptr<SyncClient> released = client_;
        client_.reset();
        eventually([&] { return released.expired(); }, 20s);
    }

    static SyncRuntime unwatched() {
        SyncRuntime runtime;
        runtime.timing = testing::fastTiming();
        runtime.timing.verificationGate = 0ms;  // the test runs each verification itself
        runtime.timing.delayedVerification = 1h;
        runtime.watchFolder = false;
        return runtime;
    }

    SyncClient& client() { return *client_; }
    std::filesystem::path operator/(std::string_view relative) const { return folder_ / "sync" / relative; }

    std::vector<std::string> lines() const {
        std::lock_guard lock(log_->mutex);
        return log_->lines;
    }
    std::size_t countStartingWith(std::string_view prefix) const {
        const std::vector<std::string> seen = lines();
        return static_cast<std::size_t>(
            std::count_if(seen.begin(), seen.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
    }
    bool waitForLines(std::string_view prefix, std::size_t count = 1) const {
        return eventually([&] { return countStartingWith(prefix) >= count; }, 30s);
    }

    // The manifest request on its own, awaited. The tests that use it look at the request itself,
    // mostly over addresses where no connection, and so no upload and no verification to make the
    // request, ever comes about; it is called directly.
    Result<Manifest> fetchManifest() { return testing::runTask(SyncClientProbe(*client_).fetchServerManifest()); }

private:
    struct Log {
        std::mutex mutex;
        std::vector<std::string> lines;
    };

    testing::TempDir folder_;
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
    std::shared_ptr<SyncClient> client_;
};

void expectNoTokenInLog(const TokenEngine& engine) {
    for (const auto& line : engine.lines())
        EXPECT_FALSE(contains(line, token)) << "log line carries the token: " << line;
}

// The greeting carries the token; nothing else the client sends does. The HTTP side: every manifest
// request carries exactly "Bearer " + token in Authorization, and no other header or the target.
void expectTokenOnlyWhereItBelongs(const LoopbackServer& server) {
    for (const auto& message : server.messages()) {
        if (isHello(message))
            EXPECT_EQ(message.json.at("token"), boost::json::value(token));
        else
            EXPECT_FALSE(contains(message.text, token)) << "a " << typeOf(message) << " message carries the token";
    }
    for (const auto& request : server.manifestRequests()) {
        EXPECT_EQ(request.authorization, "Bearer " + token);
        EXPECT_FALSE(contains(request.target, token)) << request.target;
        for (const auto& [name, value] : request.headers) {
            if (name == "Authorization")
                continue;
            EXPECT_FALSE(contains(name, token) || contains(value, token)) << "header " << name << " carries the token";
        }
    }
}

// A bare TCP listener that records every byte a client sends before it hangs up: a plain HTTP
// request (a WebSocket upgrade or a GET) is answered with 403; a TLS hello is read whole and left
// unanswered. It shows what a client would put on the wire in the clear.
class RawListener {
public:
    RawListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawListener() {
        ::shutdown(listener_, SHUT_RDWR);  // ends the blocked accept
        thread_.join();
        ::close(listener_);
    }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    unsigned short port() const { return port_; }
    std::vector<std::string> connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    bool waitForConnections(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return connections_.size() >= count; });
    }

private:
    void serve() {
        for (;;) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0)
                return;
            const timeval patience{10, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            std::string bytes = readRequest(connection);
            {
                // Recorded before hanging up, so a client that has seen the end finds it recorded.
                std::lock_guard lock(mutex_);
                connections_.push_back(std::move(bytes));
                changed_.notify_all();
            }
            ::close(connection);
        }
    }

    static std::string readRequest(int connection) {
        std::string bytes;
        char buffer[4096];
        for (;;) {
            const bool isTls = !bytes.empty() && bytes[0] == 0x16;
            if (isTls && bytes.size() >= 5) {
                const std::size_t record =
                    5 + (static_cast<unsigned char>(bytes[3]) << 8 | static_cast<unsigned char>(bytes[4]));
                if (bytes.size() >= record)
                    return bytes;
            }
            if (!isTls && contains(bytes, "\r\n\r\n")) {
                const std::string_view refusal =
                    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                [[maybe_unused]] const auto sent = ::send(connection, refusal.data(), refusal.size(), MSG_NOSIGNAL);
                return bytes;
            }
            const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0)
                return bytes;
            bytes.append(buffer, static_cast<std::size_t>(count));
        }
    }

    int listener_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> connections_;
};

std::string putMessage(const std::string& path, const std::string& content) {
    return boost::json::serialize(boost::json::object{{"type", "put"},
                                                      {"path", path},
                                                      {"mtime_ns", 1'700'000'000'000'000'000},
                                                      {"hash", SyncClient::sha256Hex(content)},
                                                      {"data", Base64::encode(content)}});
}

// Through a whole session: greeting, uploads, server puts, deletes and requests, malformed
// messages, failed and successful manifest requests, dropped, closed and refused connections.
TEST(TokenTest, OnlyTheGreetingAndTheManifestRequestCarryTheToken) {
    LoopbackServer server;
    server.setManifestResponse(404, "{}");
    TokenEngine engine(server.wsUrl());
    testing::writeFile(engine / "local.txt", "local");
    engine.client().start();
    ASSERT_TRUE(server.waitForMessage(isHello));
    ASSERT_TRUE(engine.waitForLines("Connected."));

    testing::writeFile(engine / "new.txt", "new");
    engine.client().requestLocalScan("test");
    ASSERT_TRUE(engine.waitForLines("Local scan (test): 1 sent"));
    ASSERT_TRUE(engine.waitForLines("Server verification failed: ")) << "the pass at the end of the scan";

    struct Response {
        unsigned status;
        std::string body;
    };
    const std::vector<Response> failures = {{404, "{}"}, {500, token}, {200, "garbage " + token}, {200, "[1,2]"}};
    for (std::size_t i = 0; i < failures.size(); ++i) {
        SCOPED_TRACE(failures[i].body);
        server.setManifestResponse(failures[i].status, failures[i].body);
        // A pass that finds nothing new still verifies what the server has not yet listed.
        engine.client().requestLocalScan("again");
        ASSERT_TRUE(engine.waitForLines("Server verification failed: ", i + 2));
    }
    server.serveOwnManifest(true);
    server.setManifestResponse(200, "{}");
    engine.client().requestLocalScan("again");
    EXPECT_TRUE(engine.waitForLines("Server verification OK: 1 file(s)."));
    EXPECT_EQ(engine.countStartingWith("Server verification failed: "), failures.size() + 1);

    server.sendText(putMessage("from-server.txt", "server"));
    ASSERT_TRUE(engine.waitForLines("Received from-server.txt"));
    server.sendText(putMessage("bad.txt", "content").replace(0, 1, "["));
    server.sendText(R"({"type":"put","path":"x.txt","data":"!!","mtime_ns":1})");
    server.sendText(R"({"type":"teleport"})");
    server.sendText(R"({"type":"delete","path":"from-server.txt"})");
    ASSERT_TRUE(engine.waitForLines("Deleted remote from-server.txt"));
    server.sendText(R"({"type":"request","paths":["local.txt","missing.txt"]})");
    ASSERT_TRUE(server.waitForMessage(
        [](const ReceivedMessage& m) { return typeOf(m) == "put" && contains(m.text, "local.txt"); }));

    server.dropConnection();
    ASSERT_TRUE(server.waitForConnectionCount(2));
    server.closeConnection();
    ASSERT_TRUE(server.waitForConnectionCount(3));
    server.refuseWebSockets(true);
    server.dropConnection();
    const std::size_t errorsBefore = engine.countStartingWith("Connection error: ");
    ASSERT_TRUE(engine.waitForLines("Connection error: ", errorsBefore + 2)) << "refused upgrades are reported";
    server.refuseWebSockets(false);
    ASSERT_TRUE(server.waitForConnectionCount(4));
    ASSERT_TRUE(server.waitForMessage([](const ReceivedMessage& m) { return isHello(m) && m.connection == 4; }));
    engine.client().stop();
    ASSERT_TRUE(server.waitForDisconnect());

    EXPECT_GE(server.manifestRequests().size(), 6u);
    expectTokenOnlyWhereItBelongs(server);
    expectNoTokenInLog(engine);
}

// The opening handshake carries no credentials: a refused upgrade has seen no token.
TEST(TokenTest, TheWebSocketHandshakeCarriesNoToken) {
    RawListener listener;
    TokenEngine engine("ws://127.0.0.1:" + std::to_string(listener.port()) + "/ws");
    engine.client().start();
    ASSERT_TRUE(listener.waitForConnections(2));
    ASSERT_TRUE(engine.waitForLines("Connection error: "));
    for (const auto& request : listener.connections()) {
        EXPECT_TRUE(request.starts_with("GET /ws HTTP/1.1\r\n")) << request;
        EXPECT_TRUE(contains(request, "websocket")) << request;
        EXPECT_FALSE(contains(request, token)) << request;
    }
    expectNoTokenInLog(engine);
}

// Over ws the manifest request goes in the clear, as the address asks; it is the only place there.
TEST(TokenTest, PlainAddressSendsTheTokenOnlyInTheAuthorizationHeader) {
    RawListener listener;
    TokenEngine engine("ws://127.0.0.1:" + std::to_string(listener.port()) + "/ws");
    const auto manifest = engine.fetchManifest();
    EXPECT_FALSE(manifest.ok()) << "the listener refuses with 403";
    ASSERT_TRUE(listener.waitForConnections(1));
    const std::string request = listener.connections().front();
    EXPECT_TRUE(request.starts_with("GET /files?format=manifest HTTP/1.1\r\n")) << request;
    std::string withoutAuthorization = request;
    const std::string header = "Authorization: Bearer " + token + "\r\n";
    const auto at = withoutAuthorization.find(header);
    ASSERT_NE(at, std::string::npos) << request;
    withoutAuthorization.erase(at, header.size());
    EXPECT_FALSE(contains(withoutAuthorization, token)) << request;
}

// A wss address on a server that does not speak TLS: every connection, the WebSocket's and the
// manifest request's, opens with a TLS hello, and no byte of the token or of a request is sent.
TEST(TokenTest, SecureAddressSendsNothingInTheClearToAPlainServer) {
    RawListener listener;
    TokenEngine engine("wss://127.0.0.1:" + std::to_string(listener.port()) + "/ws");
    EXPECT_FALSE(engine.fetchManifest().ok());
    ASSERT_EQ(listener.connections().size(), 1u) << "the manifest request's connection";
    engine.client().start();
    ASSERT_TRUE(listener.waitForConnections(3));
    ASSERT_TRUE(engine.waitForLines("Connection error: "));
    engine.client().stop();
    for (const auto& bytes : listener.connections()) {
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes[0], 0x16) << "not a TLS handshake record: " << bytes.substr(0, 40);
        EXPECT_FALSE(contains(bytes, token));
        EXPECT_FALSE(contains(bytes, "GET "));
    }
    expectNoTokenInLog(engine);
}

TEST(TokenTest, SecureAddressWithTheTrustedAuthorityCarriesTheTokenInsideTls) {
    LoopbackServer server({.tls = true});
    SyncRuntime runtime = TokenEngine::unwatched();
    runtime.extraCertificateAuthorityFile = server.caFile();
    TokenEngine engine(server.wsUrl(), runtime);
    engine.client().start();
    // The server speaks nothing but TLS, so what it received came inside TLS.
    const auto hello = server.waitForMessage(isHello);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->json.at("token"), boost::json::value(token));
    EXPECT_TRUE(engine.fetchManifest().ok());
    ASSERT_EQ(server.manifestRequests().size(), 1u);
    expectTokenOnlyWhereItBelongs(server);
    expectNoTokenInLog(engine);
}

TEST(TokenTest, UntrustedCertificateStopsEverythingBeforeTheToken) {
    LoopbackServer server({.tls = true});
    TokenEngine engine(server.wsUrl());
    engine.client().start();
    ASSERT_TRUE(engine.waitForLines("Connection error: ", 2));
    EXPECT_FALSE(engine.fetchManifest().ok());
    EXPECT_EQ(server.connectionCount(), 0u);
    EXPECT_TRUE(server.messages().empty());
    EXPECT_TRUE(server.manifestRequests().empty());
    expectNoTokenInLog(engine);
}

// A token pasted with a line break must not split the request into extra header lines: the
// request is not sent at all, while the greeting carries the token as typed (JSON escapes it).
TEST(TokenTest, TokenWithALineBreakIsNeverWrittenIntoTheRequestHead) {
    LoopbackServer server;
    const std::string broken = token + "\r\nX-Injected: yes";
    TokenEngine engine(server.wsUrl(), TokenEngine::unwatched(), broken);
    engine.client().start();
    const auto hello = server.waitForMessage(isHello);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->json.at("token"), boost::json::value(broken));
    const auto manifest = engine.fetchManifest();
    EXPECT_FALSE(manifest.ok());
    for (const auto& request : server.manifestRequests())
        for (const auto& [name, value] : request.headers)
            EXPECT_NE(name, "X-Injected");
    EXPECT_TRUE(server.manifestRequests().empty());
}

}  // namespace
}  // namespace zarnith
