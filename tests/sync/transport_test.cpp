// SPDX-License-Identifier: Apache-2.0
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <gtest/gtest.h>

#include "sync/HttpClient.h"
#include "sync/Task.h"
#include "sync/WebSocket.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RunTask.h"
#include "tests/support/TempDir.h"

namespace zarnith {
namespace {

using testing::LoopbackServer;
using testing::ReceivedMessage;
using testing::workerPool;
using namespace std::chrono_literals;

// Generous: these wait for events, and the machine may be loaded and sanitised.
constexpr auto eventTimeout = 30s;

// parse_uri(...).value() throws on text that is not a URI; every address used here parses,
// including "ws:/ws" with no host, so it is the transport that judges and rejects it.
boost::urls::url urlOf(const std::string& text) { return boost::urls::parse_uri(text).value(); }

// Runs `operation` on the engine's pool and blocks until it has completed.
template <class T>
T await(asio::awaitable<T> operation) {
    // The coroutine below reports through this promise, and this thread blocks on the matching
    // future.
    std::promise<T> promise;
    auto future = promise.get_future();
    // The lambda takes the operation and the promise as parameters rather than captures, so both
    // move into the coroutine frame and live until it ends, even after await has returned or
    // thrown.
    asio::co_spawn(
        workerPool(),
        [](asio::awaitable<T> body, std::promise<T> result) -> asio::awaitable<void> {
            try {
                result.set_value(co_await std::move(body));
            } catch (...) {
                result.set_exception(std::current_exception());
            }
        }(std::move(operation), std::move(promise)),
        asio::detached);
    // If nothing has completed after eventTimeout, the test fails with an exception; the detached
    // coroutine still owns its promise and finishes later, unobserved.
    if (future.wait_for(eventTimeout) != std::future_status::ready)
        throw std::runtime_error("the operation did not complete");
    // get rethrows whatever the coroutine stored with set_exception, so an operation that throws
    // surfaces in the test thread.
    return future.get();
}

// A listening socket that completes TCP handshakes (in the kernel) but never answers anything.
class SilentServer {
public:
    // Binding to port 0 lets the system choose a free port. The acceptor listens from
    // construction, but io_ is never run and nothing accepts, so clients connect through the
    // kernel backlog and never receive a byte.
    SilentServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
};

// Each of these helpers returns default TransportOptions with exactly one field changed.
TransportOptions withMessageLimit(std::size_t limit) {
    TransportOptions options;
    options.maxIncomingMessage = limit;
    return options;
}

TransportOptions withHandshakeTimeout(std::chrono::seconds timeout) {
    TransportOptions options;
    options.handshakeTimeout = timeout;
    return options;
}

TransportOptions trusting(std::string caFile) {
    TransportOptions options;
    options.extraCertificateAuthorityFile = std::move(caFile);
    return options;
}

// Borrows a free port from the system and closes the acceptor on return, so a later connection to
// that port is expected to be refused.
unsigned short unusedPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

class TransportTest : public ::testing::Test {
protected:
    // openWebSocket returns the connection at once while the handshake proceeds on the pool; sends
    // queued before it completes are held and go out afterwards, as
    // SendsQueuedBeforeTheHandshakeGoOutInOrder shows.
    std::shared_ptr<WebSocketConnection> connect(const std::string& url, TransportOptions options = {}) {
        return openWebSocket(workerPool(), urlOf(url), options);
    }

    // Connects and waits until the server has accepted the handshake.
    std::shared_ptr<WebSocketConnection> connected(LoopbackServer& server, TransportOptions options = {}) {
        // Read before connecting, so the wait below is for this connection and not for one left
        // from earlier in the same server.
        const auto before = server.connectionCount();
        auto socket = connect(server.wsUrl(), std::move(options));
        // Awaiting a send proves the handshake has finished. The "ready" text stays as the
        // connection's first server-side message, which later tests skip or count as the 1 in 1 +
        // threads * perThread.
        EXPECT_FALSE(await(socket->sendText("ready")));
        EXPECT_TRUE(server.waitForConnectionCount(before + 1, eventTimeout));
        return socket;
    }
};

TEST_F(TransportTest, ExchangesTextAndBinaryMessages) {
    LoopbackServer server;
    auto socket = connected(server);

    EXPECT_FALSE(await(socket->sendText(R"({"type":"hello"})")));
    auto hello = server.waitForMessage([](const ReceivedMessage& m) { return m.json.is_object(); }, eventTimeout);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->text, R"({"type":"hello"})");
    // Connections are numbered from 1 on each LoopbackServer.
    EXPECT_EQ(hello->connection, 1u);
    EXPECT_FALSE(hello->binary);

    // The length argument keeps the leading NUL, which a C-string constructor would drop, so the
    // binary frame must carry all five bytes unchanged.
    const std::string bytes("\x00\xff\x80zz", 5);
    server.sendText("from the server");
    server.sendBinary(bytes);
    // Receives come back in the order the server sent them: the text first, then the binary
    // message.
    auto text = await(socket->receive());
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(text->kind, WebSocketMessage::Kind::text);
    EXPECT_EQ(text->payload, "from the server");
    auto binary = await(socket->receive());
    ASSERT_TRUE(binary) << binary.error().message();
    EXPECT_EQ(binary->kind, WebSocketMessage::Kind::binary);
    EXPECT_EQ(binary->payload, bytes);
    socket->close();
}

TEST_F(TransportTest, SendsQueuedBeforeTheHandshakeGoOutInOrder) {
    LoopbackServer server;
    auto socket = connect(server.wsUrl());
    std::vector<std::shared_ptr<SendCompletion>> sends;
    // queueText returns a completion at once, while the handshake may still be running; the twenty
    // messages then wait in the connection's queue.
    for (int i = 0; i < 20; ++i)
        sends.push_back(socket->queueText("early " + std::to_string(i)));
    for (auto& send : sends)
        EXPECT_FALSE(await(send->wait()));
    ASSERT_TRUE(server.waitForMessageCount(20, eventTimeout));
    const auto messages = server.messages();
    // connect rather than connected is used here, so no "ready" precedes them and messages[0] is
    // "early 0".
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(messages[static_cast<std::size_t>(i)].text, "early " + std::to_string(i));
}

TEST_F(TransportTest, LargeMessagesArriveWholeInBothDirections) {
    struct Case {
        const char* name;
        std::size_t fragmentSize;
    };
    for (const Case& c : {Case{"one frame", 0}, Case{"many frames", 4096}}) {
        SCOPED_TRACE(c.name);
        LoopbackServer server({.fragmentSize = c.fragmentSize});
        auto socket = connected(server);
        // 24 MiB + 7 is 25165831 bytes, which is 6144 full 4096-byte fragments plus one of 7
        // bytes, so the last frame is short.
        std::string big(24 * 1024 * 1024 + 7, '\0');
        // The letter depends on the position, so a chunk that is dropped, repeated or reordered
        // changes the content, where a uniform fill would not.
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>('a' + (i * 7919) % 26);

        EXPECT_FALSE(await(socket->sendText(big)));
        // Matches on size alone; the content is compared separately below.
        auto arrived =
            server.waitForMessage([&](const ReceivedMessage& m) { return m.text.size() == big.size(); }, eventTimeout);
        ASSERT_TRUE(arrived);
        // A plain == inside EXPECT_TRUE keeps a failure from printing two 24 MiB strings.
        EXPECT_TRUE(arrived->text == big);

        server.sendBinary(big);
        auto received = await(socket->receive());
        ASSERT_TRUE(received) << received.error().message();
        EXPECT_EQ(received->kind, WebSocketMessage::Kind::binary);
        EXPECT_TRUE(received->payload == big);
    }
}

// Collects what a receive hands over piece by piece.
struct CollectingSink final : MessageSink {
    std::string text;
    std::size_t pieces = 0;
    // Called once for each piece of a text message; the receive then returns an empty payload.
    void append(std::string_view part, std::size_t) override {
        text += part;
        ++pieces;
    }
};

// Gives its pieces in turn; the empty ones test that a frame with no payload is harmless.
struct PieceSource final : MessageSource {
    std::vector<std::string> pieces;
    // Index of the piece the next call hands out.
    std::size_t next_ = 0;
    // Fails in place of the piece at `failAt`, as a file that changed while it was read does.
    std::size_t failAt = SIZE_MAX;
    // Returns true while more pieces follow and false with the last one. For example, with failAt
    // = 2, pieces 0 and 1 come back with true, and the third call returns the error without
    // touching piece 2.
    Result<bool> next(std::string& piece) override {
        if (next_ == failAt)
            return std::make_error_code(std::errc::resource_unavailable_try_again);
        piece = pieces[next_++];
        return next_ < pieces.size();
    }
};

TEST_F(TransportTest, TextStreamsThroughASinkAndFromASource) {
    // 0 has the server send each message in one frame; 1000 splits it into 1000-byte frames, 3146
    // of them for this text.
    for (std::size_t fragmentSize : {std::size_t{0}, std::size_t{1000}}) {
        SCOPED_TRACE(fragmentSize);
        LoopbackServer server({.fragmentSize = fragmentSize});
        auto socket = connected(server);
        std::string big(3 * 1024 * 1024 + 1, '\0');
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>('a' + (i * 7919) % 26);

        server.sendText(big);
        server.sendBinary("whole");
        auto sink = std::make_shared<CollectingSink>();
        // With a sink, a text message's bytes go to the sink, not to the payload, and arrive in
        // more than one piece.
        auto text = await(socket->receive(sink));
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(text->kind, WebSocketMessage::Kind::text);
        EXPECT_TRUE(text->payload.empty());
        EXPECT_TRUE(sink->text == big);
        EXPECT_GT(sink->pieces, 1u);
        auto binarySink = std::make_shared<CollectingSink>();
        // A binary message bypasses the sink: it lands whole in the payload and the sink receives
        // nothing.
        auto binary = await(socket->receive(binarySink));
        ASSERT_TRUE(binary) << binary.error().message();
        EXPECT_EQ(binary->payload, "whole");
        EXPECT_TRUE(binarySink->text.empty());

        auto source = std::make_shared<PieceSource>();
        // The empty second piece must add nothing to the message; the pieces concatenate into one
        // JSON text wrapping big.
        source->pieces = {"{\"a\":\"", "", big, "\"}"};
        // The queued text, the streamed source and the awaited send must reach the server in this
        // order and not interleave.
        const auto before = socket->queueText("before");
        const auto streamed = socket->queueText(source);
        EXPECT_FALSE(await(socket->sendText("after")));
        EXPECT_FALSE(await(before->wait()));
        EXPECT_FALSE(await(streamed->wait()));
        ASSERT_TRUE(server.waitForMessage([](const ReceivedMessage& m) { return m.text == "after"; }, eventTimeout));
        std::vector<std::string> arrived;
        // Drops the "ready" text that connected() sent first.
        for (const auto& m : server.messages())
            if (m.text != "ready")
                arrived.push_back(m.text);
        ASSERT_EQ(arrived.size(), 3u);
        EXPECT_EQ(arrived[0], "before");
        EXPECT_TRUE(arrived[1] == "{\"a\":\"" + big + "\"}");
        EXPECT_EQ(arrived[2], "after");
    }
}

// A source that gives up mid-message ends the connection there: the receiver never sees a message
// that could pass for whole, and the sender learns why.
TEST_F(TransportTest, ASourceThatGivesUpEndsTheConnectionMidMessage) {
    LoopbackServer server;
    auto socket = connected(server);
    auto source = std::make_shared<PieceSource>();
    source->pieces = {"{\"type\":\"put\",\"data\":\"", std::string(64 * 1024, 'A'), "\"}"};
    // Pieces 0 and 1 are taken, and the third call fails, so the message is left unfinished after
    // 64 KiB of payload.
    source->failAt = 2;
    EXPECT_FALSE(await(socket->sendText("before")));
    // The source's own error code is handed to the sender of the streamed message.
    EXPECT_EQ(await(socket->sendText(source)), std::errc::resource_unavailable_try_again);
    // The same code is returned for any later send, because the connection ended at the failure.
    EXPECT_EQ(await(socket->sendText("after")), std::errc::resource_unavailable_try_again)
        << "the connection has ended";
    ASSERT_TRUE(server.waitForDisconnect(eventTimeout));
    // Only complete messages reached the server; the broken one never arrived as a message.
    for (const auto& m : server.messages())
        EXPECT_TRUE(m.text == "ready" || m.text == "before") << m.text.substr(0, 40);
}

struct ThrowingSink final : MessageSink {
    void append(std::string_view, std::size_t) override { throw std::logic_error("a bug in the sink"); }
};

struct ThrowingSource final : MessageSource {
    Result<bool> next(std::string&) override { throw std::logic_error("a bug in the source"); }
};

// An exception nothing expected is a bug: it ends the connection as one, and everything waiting
// learns of it, instead of hearing of an I/O error or never hearing at all.
TEST_F(TransportTest, AnUnexpectedExceptionEndsTheConnectionAsAnInternalError) {
    // The WebSocketError enumerator converts to an std::error_code, whose message is checked word
    // for word.
    const std::error_code internal = WebSocketError::unexpectedException;
    EXPECT_EQ(internal.message(), "Internal error in the connection (unexpected exception)");
    {
        SCOPED_TRACE("reading");
        LoopbackServer server;
        auto socket = connected(server);
        server.sendText("for the sink");
        // The sink throws on its first piece, and the receive returns the internal error rather
        // than the exception.
        EXPECT_EQ(await(socket->receive(std::make_shared<ThrowingSink>())).error(), internal);
        // The connection has ended, so a later send reports the same internal error.
        EXPECT_EQ(await(socket->sendText("later")), internal);
    }
    {
        SCOPED_TRACE("writing");
        LoopbackServer server;
        auto socket = connected(server);
        // A receive runs on another thread, blocked in await, until the throwing source ends the
        // connection beneath it.
        auto receive = std::async(std::launch::async, [&] { return await(socket->receive()); });
        EXPECT_EQ(await(socket->sendText(std::make_shared<ThrowingSource>())), internal);
        EXPECT_EQ(receive.get().error(), internal);
    }
}

TEST_F(TransportTest, MessagesFromSeveralThreadsArriveWholeAndInOrderPerThread) {
    LoopbackServer server;
    auto socket = connected(server);
    constexpr int threads = 4;
    constexpr int perThread = 150;
    // Sizes vary so that interleaved frames would show as corrupted or reordered messages.
    auto messageOf = [](int thread, int index) {
        // Padding is 0 to 80000 bytes in steps of 20000. For example, thread 0, index 1 gives 37 %
        // 5 = 2, which is 40000 bytes, while thread 1, index 2 gives 85 % 5 = 0, which is none.
        const std::size_t padding = static_cast<std::size_t>((index * 37 + thread * 11) % 5) * 20000;
        return std::to_string(thread) + ":" + std::to_string(index) + ":" + std::string(padding, char('a' + thread));
    };

    std::vector<std::vector<std::shared_ptr<SendCompletion>>> completions(threads);
    std::vector<std::thread> senders;
    // All four threads queue at the same time on one connection, 150 messages each.
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                completions[static_cast<std::size_t>(t)].push_back(socket->queueText(messageOf(t, i)));
        });
    for (auto& sender : senders)
        sender.join();

    for (auto& perSender : completions)
        for (auto& completion : perSender) {
            EXPECT_FALSE(await(completion->wait()));
            EXPECT_FALSE(await(completion->wait()));  // a second wait sees the same, single outcome
        }
    // 601 messages: the "ready" from connected() and 4 × 150 from the threads.
    ASSERT_TRUE(server.waitForMessageCount(1 + threads * perThread, eventTimeout));
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u + threads * perThread);
    std::vector<int> next(threads, 0);
    // Starts at 1 to skip "ready". Threads may interleave with one another, but each thread's
    // messages must appear in its own order.
    for (std::size_t m = 1; m < messages.size(); ++m) {
        const std::string& text = messages[m].text;
        // Single-digit thread numbers, so the first character identifies the sender.
        const int thread = text[0] - '0';
        ASSERT_TRUE(thread >= 0 && thread < threads) << text.substr(0, 20);
        // The next index this thread must show; a message that is cut, merged or out of order
        // fails the equality.
        const int index = next[static_cast<std::size_t>(thread)]++;
        ASSERT_EQ(text, messageOf(thread, index));
    }
    for (int count : next)
        EXPECT_EQ(count, perThread);
}

TEST_F(TransportTest, CloseSendsGoingAwayAndEndsEverythingPromptly) {
    LoopbackServer server;
    auto socket = connected(server);
    std::promise<Result<WebSocketMessage>> pending;
    auto receive = pending.get_future();
    // Starts a receive that stays pending on the pool, since the server sends nothing.
    asio::co_spawn(
        workerPool(),
        [](std::shared_ptr<WebSocketConnection> s, std::promise<Result<WebSocketMessage>> p) -> asio::awaitable<void> {
            p.set_value(co_await s->receive());
        }(socket, std::move(pending)),
        asio::detached);

    socket->close();
    // The pending receive must not wait for the peer's answer, let alone a timeout.
    ASSERT_EQ(receive.wait_for(eventTimeout), std::future_status::ready);
    auto result = receive.get();
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message().empty());

    ASSERT_TRUE(server.waitForClientClose(eventTimeout));
    // 1001 is the WebSocket close code for going away.
    EXPECT_EQ(server.lastCloseCode(), 1001);

    // sendText yields an error_code, which is true when the send failed.
    const auto sendAfterClose = await(socket->sendText("too late"));
    EXPECT_TRUE(sendAfterClose);
    EXPECT_FALSE(sendAfterClose.message().empty());
    EXPECT_FALSE(await(socket->receive()));
    // close is called a second time here, which must be harmless.
    socket->close();  // harmless
    EXPECT_TRUE(server.waitForDisconnect(eventTimeout));
}

TEST_F(TransportTest, DroppingTheLastReferenceClosesTheConnection) {
    LoopbackServer server;
    // The temporary returned by connected() is the only reference, and resetting it closes the
    // connection with going away.
    connected(server).reset();
    ASSERT_TRUE(server.waitForClientClose(eventTimeout));
    EXPECT_EQ(server.lastCloseCode(), 1001);
}

TEST_F(TransportTest, ServerEndingTheConnectionFailsReceiveAndLaterSends) {
    struct Case {
        const char* name;
        // A pointer to the LoopbackServer member that ends the connection, called through .*
        // below.
        void (LoopbackServer::*end)();
    };
    for (const Case& c :
         {Case{"close frame", &LoopbackServer::closeConnection}, Case{"TCP cut", &LoopbackServer::dropConnection}}) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        auto socket = connected(server);
        (server.*c.end)();
        auto result = await(socket->receive());
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().message().empty());
        const auto send = await(socket->sendText("after the end"));
        EXPECT_TRUE(send);
        EXPECT_FALSE(send.message().empty());
    }
}

TEST_F(TransportTest, ServerCloseFrameIsDescribedAsAClosedStream) {
    LoopbackServer server;
    auto socket = connected(server);
    server.closeConnection();
    auto result = await(socket->receive());
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("closed"), std::string::npos) << result.error().message();
}

TEST_F(TransportTest, MessageOverTheLimitFailsTheReceive) {
    LoopbackServer server;
    auto socket = connected(server, withMessageLimit(1024));
    // Exactly at the limit, this message passes.
    server.sendText(std::string(1024, 'x'));
    // One byte over the limit, this message fails the receive.
    server.sendText(std::string(1025, 'y'));
    auto atLimit = await(socket->receive());
    ASSERT_TRUE(atLimit) << atLimit.error().message();
    EXPECT_EQ(atLimit->payload.size(), 1024u);
    auto overLimit = await(socket->receive());
    ASSERT_FALSE(overLimit);
    EXPECT_FALSE(overLimit.error().message().empty());
    // The oversized message ended the connection, so a later send fails too.
    EXPECT_TRUE(await(socket->sendText("after the failure")));
}

TEST_F(TransportTest, FailuresToConnectAreDescribed) {
    LoopbackServer refusing;
    refusing.refuseWebSockets(true);
    struct Case {
        const char* name;
        std::string url;
        std::string description;
    };
    // Each case gives a URL and a substring its failure message must contain.
    const std::vector<Case> cases = {
        {"nobody listening", "ws://127.0.0.1:" + std::to_string(unusedPort()) + "/ws", "Connection refused"},
        {"handshake declined", refusing.wsUrl(), "declined"},
        {"not a WebSocket address", "http://127.0.0.1:1/ws", "not supported"},
        {"no host", "ws:/ws", "address required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto socket = connect(c.url);
        const auto send = await(socket->sendText("hello"));
        ASSERT_TRUE(send);
        EXPECT_NE(send.message().find(c.description), std::string::npos) << send.message();
        const auto receive = await(socket->receive());
        ASSERT_FALSE(receive);
        // A failure to connect is recorded once, and every later operation on the connection
        // returns that same error.
        EXPECT_EQ(receive.error(), send);
    }
}

// The TCP connection completes through the backlog, but the upgrade request is never answered, so
// only the 1 s handshake timeout ends the wait.
TEST_F(TransportTest, HandshakeIsBoundedByItsTimeout) {
    SilentServer silent;
    auto socket = connect("ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws", withHandshakeTimeout(1s));
    const auto send = await(socket->sendText("hello"));
    ASSERT_TRUE(send);
    EXPECT_NE(send.message().find("timed out"), std::string::npos) << send.message();
}

TEST_F(TransportTest, CloseDuringTheHandshakeAbortsIt) {
    SilentServer silent;
    auto socket = connect("ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws");  // 60 s handshake limit
    auto send = socket->queueText("hello");
    // Closing while the handshake is still waiting ends it, instead of leaving the queued send to
    // wait out the limit.
    socket->close();
    EXPECT_TRUE(await(send->wait()));
    EXPECT_FALSE(await(socket->receive()));
}

TEST_F(TransportTest, SecureWebSocketNeedsTheTestAuthority) {
    LoopbackServer server({.tls = true});

    auto untrusted = connect(server.wsUrl());
    const auto refused = await(untrusted->sendText("hello"));
    ASSERT_TRUE(refused);
    EXPECT_NE(refused.message().find("certificate verify failed"), std::string::npos) << refused.message();
    // Verification failed before the upgrade, so the server never counted a connection.
    EXPECT_EQ(server.connectionCount(), 0u);

    auto trusted = connected(server, trusting(server.caFile()));
    server.sendText("over TLS");
    auto message = await(trusted->receive());
    ASSERT_TRUE(message) << message.error().message();
    EXPECT_EQ(message->payload, "over TLS");
    trusted->close();
    ASSERT_TRUE(server.waitForClientClose(eventTimeout));
    EXPECT_EQ(server.lastCloseCode(), 1001);
}

// The digest the refusal tells is the one to pin: with it the same server is trusted without its
// authority, and a different pin refuses the server, telling why.
TEST_F(TransportTest, APinnedCertificateIsTrustedByItsDigestAndOnlyThen) {
    LoopbackServer server({.tls = true});
    std::mutex mutex;
    std::vector<UntrustedCertificate> told;
    const auto telling = [&](std::string pin) {
        TransportOptions options;
        options.pinnedCertificateSha256 = std::move(pin);
        options.onUntrustedCertificate = [&](const UntrustedCertificate& certificate) {
            std::lock_guard lock(mutex);
            told.push_back(certificate);
        };
        return options;
    };

    // An empty pin means nothing is pinned: the untrusted certificate is reported once, and the
    // send fails.
    ASSERT_TRUE(await(connect(server.wsUrl(), telling(""))->sendText("hello")));
    std::unique_lock lock(mutex);
    ASSERT_EQ(told.size(), 1u);
    const UntrustedCertificate first = told.front();
    lock.unlock();
    // 64 lowercase hex digits are the 32 bytes of a SHA-256 digest.
    EXPECT_EQ(first.sha256.size(), 64u);
    EXPECT_EQ(first.sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << first.sha256;
    EXPECT_TRUE(first.namesServer);
    EXPECT_FALSE(first.isPinMismatch);
    EXPECT_NE(first.subject.find("IP:127.0.0.1"), std::string::npos) << first.subject;
    EXPECT_FALSE(first.issuer.empty());

    // With the reported digest pinned, the connection succeeds without the authority file, and no
    // further report is made.
    auto pinned = connected(server, telling(first.sha256));
    pinned->close();
    lock.lock();
    EXPECT_EQ(told.size(), 1u);
    lock.unlock();

    // Changing the first hex digit gives a different, valid-looking pin.
    std::string other = first.sha256;
    other[0] = other[0] == '0' ? '1' : '0';
    const auto refused = await(connect(server.wsUrl(), telling(other))->sendText("hello"));
    ASSERT_TRUE(refused);
    EXPECT_NE(refused.message().find("certificate verify failed"), std::string::npos) << refused.message();
    lock.lock();
    ASSERT_EQ(told.size(), 2u);
    // A wrong pin is reported as a mismatch and still carries the server's actual digest.
    EXPECT_TRUE(told.back().isPinMismatch);
    EXPECT_EQ(told.back().sha256, first.sha256);
    lock.unlock();
    // Only the pinned connection reached the server; both refused ones stopped at TLS.
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(TransportTest, UnreadableAuthorityFileFailsTheConnection) {
    LoopbackServer server({.tls = true});
    // The authority file cannot be read, so the connection fails with a described error and does
    // not proceed untrusted.
    auto socket = connect(server.wsUrl(), trusting("/nonexistent/ca.pem"));
    const auto send = await(socket->sendText("hello"));
    ASSERT_TRUE(send);
    EXPECT_FALSE(send.message().empty());
}

class HttpGetTest : public ::testing::Test {
protected:
    // By default, a request fails after 30 s without data, and no overall bound is set here.
    Result<HttpResponse> get(const std::string& url, const HttpHeaders& headers = {}, TransportOptions options = {},
                             HttpLimits limits = {.silence = 30s}) {
        return await(httpGet(workerPool(), urlOf(url), headers, options, limits));
    }
};

TEST_F(HttpGetTest, ReturnsStatusAndBodyAndSendsTheHeaders) {
    LoopbackServer server;
    server.setManifestResponse(200, R"({"a.txt":1})");
    auto response =
        get(server.httpUrl("/files?format=manifest"), {{"Authorization", "Bearer secret"}, {"X-Extra", "yes"}});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, R"({"a.txt":1})");

    const auto requests = server.manifestRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/files?format=manifest");
    EXPECT_EQ(requests[0].authorization, "Bearer secret");
    bool extra = false;
    for (const auto& [name, value] : requests[0].headers)
        extra = extra || (name == "X-Extra" && value == "yes");
    EXPECT_TRUE(extra);
}

TEST_F(HttpGetTest, ReturnsErrorStatusesAndLargeBodies) {
    LoopbackServer server;
    server.setManifestResponse(404, "missing");
    auto missing = get(server.httpUrl("/files"));
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_EQ(missing->status, 404u);
    EXPECT_EQ(missing->body, "missing");

    // A 20 MiB body with braces at both ends, to show a large body arrives whole.
    std::string large(20 * 1024 * 1024, 'm');
    large.front() = '{';
    large.back() = '}';
    server.setManifestResponse(200, large);
    auto big = get(server.httpUrl("/files"));
    ASSERT_TRUE(big) << big.error().message();
    EXPECT_TRUE(big->body == large);
}

TEST_F(HttpGetTest, ServesTheServersOwnManifest) {
    LoopbackServer server;
    server.serveOwnManifest(true);
    auto ws = openWebSocket(workerPool(), urlOf(server.wsUrl()), {});
    // After these three messages, a.txt (5) is deleted and only b.txt with its mtime 7 remains.
    EXPECT_FALSE(await(ws->sendText(R"({"type":"put","path":"a.txt","mtime_ns":5,"hash":"h","data":""})")));
    EXPECT_FALSE(await(ws->sendText(R"({"type":"put","path":"b.txt","mtime_ns":7,"hash":"h","data":""})")));
    EXPECT_FALSE(await(ws->sendText(R"({"type":"delete","path":"a.txt","delete_ns":9})")));
    // Waits until all three messages are processed, so the manifest reflects them.
    ASSERT_TRUE(server.waitForMessageCount(3, eventTimeout));
    auto response = get(server.httpUrl("/files?format=manifest"));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, R"({"b.txt":7})");
}

TEST_F(HttpGetTest, GivesUpAfterTheTimeoutOnASilentServer) {
    SilentServer silent;
    auto response = get("http://127.0.0.1:" + std::to_string(silent.port()) + "/files", {}, {}, {.silence = 300ms});
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().message().find("timed out"), std::string::npos) << response.error().message();
}

// The limit is on silence, not on the exchange: a large manifest on a slow link keeps moving.
TEST_F(HttpGetTest, AnAnswerThatKeepsMovingArrivesHoweverSlowlyWithinTheOverallBound) {
    LoopbackServer server;
    const std::string body = R"({"a.txt":")" + std::string(3000, '1') + R"("})";
    server.setManifestResponse(200, body);
    server.trickleManifestResponses(16, 100ms);  // 1.5 s in all, never quiet for more than 0.1 s

    // Pauses of 100 ms never reach the 1 s silence limit, and the 60 s overall bound is not
    // reached either.
    auto slow = get(server.httpUrl("/files"), {}, {}, {.silence = 1s, .overall = 60s});
    ASSERT_TRUE(slow) << slow.error().message();
    EXPECT_EQ(slow->body, body);

    // Never silent for 1 s, but the 700 ms overall bound ends the exchange before the 1.5 s
    // trickle completes.
    auto tooLong = get(server.httpUrl("/files"), {}, {}, {.silence = 1s, .overall = 700ms});
    ASSERT_FALSE(tooLong);
    EXPECT_NE(tooLong.error().message().find("timed out"), std::string::npos) << tooLong.error().message();
}

TEST_F(HttpGetTest, CancellingTheTaskCutsTheExchangeShort) {
    LoopbackServer server;
    // The server holds the request unanswered, so only cancellation can end the exchange under the
    // 1 h silence limit.
    server.holdManifestRequests(true);
    TaskControl task(workerPool());
    // Cancels only after the server has seen the request, so the cut comes mid-exchange.
    std::thread canceller([&] {
        testing::eventually([&] { return !server.manifestRequests().empty(); }, eventTimeout);
        task.cancel();
    });
    auto cut = await(httpGet(workerPool(), urlOf(server.httpUrl("/files")), {}, {}, {.silence = 1h}, &task));
    canceller.join();
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), std::errc::operation_canceled);

    // A task cancelled before the exchange begins never connects.
    const auto asked = server.manifestRequests().size();
    // The same task is already cancelled, so this call returns operation_canceled without a new
    // request.
    auto never = await(httpGet(workerPool(), urlOf(server.httpUrl("/files")), {}, {}, {.silence = 1h}, &task));
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error(), std::errc::operation_canceled);
    EXPECT_EQ(server.manifestRequests().size(), asked);
}

TEST_F(HttpGetTest, HttpsNeedsTheTestAuthority) {
    LoopbackServer server({.tls = true});
    auto untrusted = get(server.httpUrl("/files"));
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().message().find("certificate verify failed"), std::string::npos)
        << untrusted.error().message();

    auto trusted = get(server.httpUrl("/files"), {}, trusting(server.caFile()));
    ASSERT_TRUE(trusted) << trusted.error().message();
    EXPECT_EQ(trusted->status, 200u);
    // No response was set, and the server answered with status 200 and "{}".
    EXPECT_EQ(trusted->body, "{}");
}

TEST_F(HttpGetTest, RefusesOtherSchemesAndUnreachableServers) {
    // httpGet accepts only HTTP addresses; a ws URL fails with a described error.
    auto wrongScheme = get("ws://127.0.0.1:1/files");
    ASSERT_FALSE(wrongScheme);
    EXPECT_FALSE(wrongScheme.error().message().empty());
    auto refused = get("http://127.0.0.1:" + std::to_string(unusedPort()) + "/files");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("Connection refused"), std::string::npos) << refused.error().message();
}

}  // namespace
}  // namespace zarnith
