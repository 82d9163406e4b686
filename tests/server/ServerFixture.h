// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>

#include "protocol/PathKey.h"
#include "server/ServerConfig.h"
#include "server/SqliteStore.h"
#include "server/SyncServer.h"
#include "sync/Task.h"
#include "sync/WebSocket.h"
#include "tests/support/TempDir.h"

namespace zarnith::server::testing {

using namespace std::chrono_literals;

// Generous: every wait is for an event, and the machine is shared and may be sanitised.
constexpr std::chrono::milliseconds eventTimeout = 30s;

// A moment in 2023, so that conflict names carry a readable date: 2023-11-14 22:13:20 UTC.
constexpr std::int64_t baseNs = 1'700'000'000'000'000'000;
constexpr std::int64_t at(std::int64_t offsetNs) { return baseNs + offsetNs; }

// Runs `operation` on the client's worker pool and waits for it, never longer than eventTimeout.
template <class T>
T await(boost::asio::awaitable<T> operation) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        sharedWorkerPool(),
        [](boost::asio::awaitable<T> body, std::shared_ptr<std::promise<T>> result) -> boost::asio::awaitable<void> {
            try {
                result->set_value(co_await std::move(body));
            } catch (...) {
                result->set_exception(std::current_exception());
            }
        }(std::move(operation), promise),
        boost::asio::detached);
    if (future.wait_for(eventTimeout) != std::future_status::ready)
        throw std::runtime_error("the operation did not complete");
    return future.get();
}

// --- Messages a device sends ---

std::string helloMessage(std::string_view token, std::string_view name, const Manifest& manifest = {});
std::string putMessage(std::string_view path, std::int64_t mtimeNs, std::string_view content);
std::string deleteMessage(std::string_view path, std::int64_t deleteNs);

// --- Messages as tests compare them: one line each ---

// "put PATH TIME CONTENT" (the content as text, or "<N bytes>" past 64 bytes, "<bad hash>" when
// the data does not hash to the hash it came with), "delete PATH TIME", "request [A, B]", or the
// raw text of anything else.
std::string describe(std::string_view text);
std::string put(std::string_view path, std::int64_t mtimeNs, std::string_view content);
std::string deletion(std::string_view path, std::int64_t deleteNs);

// zarnith-server in this process on 127.0.0.1 and a free port, over a SQLite store in a fresh
// folder, served on a thread of its own. The test keeps a second handle on the same store, the way
// the token and restore commands open it beside a running server.
class TestServer {
public:
    // Short pauses and small limits unless `adjust` says otherwise.
    explicit TestServer(const std::function<void(ServerConfig&)>& adjust = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Before start(): what the space holds when the server comes up. The server forwards only
    // what happens once it runs.
    void seedPut(const std::string& space, const std::string& path, std::int64_t mtimeNs, const std::string& content);
    void seedDelete(const std::string& space, const std::string& path, std::int64_t deleteNs);

    void start();
    // Stops the server and waits for its thread.
    void stop();

    // A fresh token for a device of `space`.
    std::string addToken(const std::string& name, const std::string& space = "team");
    void revokeToken(const std::string& name);

    unsigned short port() const { return port_; }
    const std::filesystem::path& dataFolder() const { return data_; }
    SqliteStore& store() { return *store_; }
    ServerConfig& config() { return config_; }

    // What the store holds at `path`, as describe() writes it: "put PATH TIME CONTENT",
    // "delete PATH TIME", or "nothing".
    std::string stored(const std::string& space, const std::string& path);

private:
    zarnith::testing::TempDir folder_;
    std::filesystem::path data_;
    ServerConfig config_;
    std::unique_ptr<SqliteStore> store_;
    std::unique_ptr<SyncServer> server_;
    std::thread thread_;
    unsigned short port_ = 0;
};

// A device as the server meets it, with nothing of the client's engine between: one WebSocket
// on 127.0.0.1 whose messages the test writes and reads as text, and whose close code it sees.
class WireDevice {
public:
    struct Options {
        std::string target = "/ws";
        // False: nothing is read from the socket until startReading(): pings go unanswered.
        bool reading = true;
        // The socket's receive buffer in bytes before connecting; 0 leaves the system's.
        int receiveBuffer = 0;
    };
    WireDevice(unsigned short port, Options options);
    explicit WireDevice(unsigned short port) : WireDevice(port, Options{}) {}
    ~WireDevice();
    WireDevice(const WireDevice&) = delete;
    WireDevice& operator=(const WireDevice&) = delete;

    // Waits until the message has been written (or failed to be).
    std::error_code send(std::string text);
    // Sends a greeting whose manifest also names a path the space does not hold, and waits for the
    // request for it: the end of the greeting's reconciliation. What the device was sent until then
    // is returned, described, that path left out.
    std::vector<std::string> greet(std::string_view token, std::string_view name, Manifest manifest = {});

    // Puts a file, then an older deletion of it, which the server answers with what it holds
    // there. Returns that answer: everything the server was sent before it has been handled.
    std::optional<std::string> putAndAsk(std::string_view path, std::int64_t mtimeNs, std::string_view content);

    // The next message received, described; nothing when none came in time or the connection ended.
    std::optional<std::string> next(std::chrono::milliseconds timeout = eventTimeout);
    // Waits for the connection to end, skipping what is still received: the server's close code,
    // 0 when the connection was cut without one; nothing when it did not end in time.
    std::optional<int> waitForEnd(std::chrono::milliseconds timeout = eventTimeout);
    // Closes with 1000 and waits for the server's answer.
    void close();

    // Reading stops after the message under way, if any: the socket then fills up, and pings go
    // unanswered once it has stopped.
    void pauseReading();
    void startReading();
    // The socket, for watching it below the WebSocket layer.
    int nativeHandle();

private:
    boost::asio::awaitable<void> readLoop();
    std::optional<std::string> nextText(std::chrono::milliseconds timeout);

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    std::thread thread_;
    // The I/O thread's.
    boost::asio::steady_timer resume_;
    bool paused_ = false;
    bool closing_ = false;
    // The test thread's.
    bool broken_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> inbox_;
    bool ended_ = false;
    int closeCode_ = 0;
};

// Waits for the peer to close the TCP connection on `fd` (a FIN or a reset), whatever is still
// unread in front of it.
bool waitForPeerHangUp(int fd, std::chrono::milliseconds timeout = eventTimeout);

// The manifest endpoint, as the client's HTTP transport asks it.
struct HttpAnswer {
    unsigned status = 0;
    std::string body;
};
HttpAnswer httpGet(const std::string& url, const std::string& authorization, const TransportOptions& options = {});
// The manifest body read back as "path=time" lines in path order, for comparing.
std::string manifestLines(const std::string& body);

}  // namespace zarnith::server::testing
