// SPDX-License-Identifier: Apache-2.0
#include "tests/support/LoopbackServer.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/multi_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>

#include "tests/support/TempDir.h"

namespace zarnith::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using BoostError = boost::system::error_code;

// Makes each awaited operation yield its error code in a tuple instead of throwing, so every
// coroutine here checks errors by value and simply returns on them.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// Above the client's 256 MiB limit, so that tests can send and receive messages of that size.
constexpr std::uint64_t serverMessageLimit = 512ull * 1024 * 1024;

// One accepted TCP connection as the test sees it once it has become a WebSocket.
class Peer {
public:
    virtual ~Peer() = default;
    // Each call is made on the server's thread, either through withCurrent or by an action held
    // until a connection is admitted.
    virtual void send(std::string payload, bool binary) = 0;
    virtual void close(std::uint16_t code) = 0;
    virtual void drop() = 0;
    virtual void sendRawThenCut(std::string bytes) = 0;
    virtual void stream(StreamedMessage message) = 0;
};

// The members fall into two groups. Those guarded by mutex are read and waited on by the test
// thread through changed. The rest are touched only by the server thread and need no lock, because
// io runs on the single thread the constructor starts.
struct ServerState {
    explicit ServerState(LoopbackServer::Options chosen) : options(chosen) {}

    LoopbackServer::Options options;
    std::optional<asio::ssl::context> tls;
    std::optional<TempDir> certificateDir;
    // The concurrency hint of one matches the single thread that runs it; the members that belong
    // to the server thread rely on that.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::string caFile;
    unsigned short port = 0;
    std::thread thread;
    // Becomes ready when io.run() returns, so the destructor can wait with a timeout before
    // joining.
    std::future<void> stopped;

    // Shared with the test's thread.
    mutable std::mutex mutex;
    // Notified on each change that a wait method may be blocked on; each waiter rechecks its own
    // condition.
    std::condition_variable changed;
    std::vector<ReceivedMessage> messages;
    std::size_t connections = 0;
    std::size_t openConnections = 0;
    std::optional<int> lastCloseCode;
    // Compared with connections by waitForClientClose; 0 means no client close yet, since ordinals
    // start at 1.
    std::size_t clientClosedConnection = 0;  // the latest connection whose client sent a close frame
    bool refuseWebSockets = false;
    bool refuseTokens = false;
    bool holdAdmissions = false;
    bool stallConnections = false;
    std::size_t stalledConnections = 0;
    std::size_t streamsStarted = 0;
    std::size_t streamsEnded = 0;
    StreamOutcome lastStream;
    ManifestResponder manifest;  // its own lock

    // The server thread's own.
    std::shared_ptr<Peer> current;
    // WebSockets whose opening handshake is being answered, and what the test sent meanwhile: the
    // client counts itself connected once it has the answer, which may be before this thread has
    // taken the connection in. What it is sent then is meant for that connection, not the last one.
    std::size_t admitting = 0;
    std::vector<std::function<void(Peer&)>> heldForAdmission;
    // An expiry of time_point::max never arrives, so async_wait ends only when the timer is
    // cancelled. That makes it a gate, opened by holdAdmissions(false) and by the destructor.
    asio::steady_timer admissionGate{io, asio::steady_timer::time_point::max()};
    // Weak, so that ended sessions are freed; kept only so the destructor can drop the sessions
    // still alive.
    std::vector<std::weak_ptr<Peer>> peers;
    std::vector<std::function<void()>> dropAll;
    // Kept here only to hold the accepted sockets open; clearing the vector closes them.
    std::vector<tcp::socket> stalled;

    // Pairs with streamsStarted: waitForStreamEnd returns once streamsEnded catches up, reporting
    // the outcome stored here.
    void streamEnded(StreamOutcome outcome) {
        std::lock_guard lock(mutex);
        ++streamsEnded;
        lastStream = outcome;
        changed.notify_all();
    }

    // Parses outside the lock and stores null JSON for text that does not parse. The manifest
    // responder is shown every message, null included.
    void record(std::string text, bool binary, std::size_t connection,
                std::chrono::steady_clock::time_point receivedAt) {
        BoostError parseError;
        boost::json::value json = boost::json::parse(text, parseError);
        if (parseError)
            json = nullptr;
        manifest.noteMessage(json);
        std::lock_guard lock(mutex);
        messages.push_back({std::move(text), std::move(json), connection, binary, receivedAt});
        changed.notify_all();
    }
};

using State = ServerState;

// One class serves both transports: Layer is the raw socket, or an SSL stream over it.
// next_layer() is used for plain HTTP and for raw writes beneath the WebSocket framing.
template <class Layer>
class Session final : public Peer, public std::enable_shared_from_this<Session<Layer>> {
    static constexpr bool isTls = !std::is_same_v<Layer, tcp::socket>;

public:
    // The requires clauses pick the constructor. The TLS one dereferences state.tls, which
    // acceptLoop guarantees by choosing the SSL layer only when tls is engaged.
    Session(State& state, tcp::socket socket) requires(!isTls) : state_(state), ws_(std::move(socket)) {}
    Session(State& state, tcp::socket socket) requires isTls : state_(state), ws_(std::move(socket), *state.tls) {}

    // Takes the shared_ptr by value, so the coroutine frame keeps the session alive for as long as
    // it serves.
    static asio::awaitable<void> run(std::shared_ptr<Session> self) { co_await self->serve(); }

    // Queues the message and starts a writer only when none is running, because the WebSocket
    // stream allows one write in flight; messages leave in the order sent.
    void send(std::string payload, bool binary) override {
        outbox_.push_back({std::move(payload), binary});
        if (!writing_) {
            writing_ = true;
            asio::co_spawn(ws_.get_executor(), writeAll(this->shared_from_this()), asio::detached);
        }
    }

    // closing_ turns repeated calls into no-ops. It also keeps the close the client answers with
    // from being recorded as a client-initiated close.
    void close(std::uint16_t code) override {
        if (closing_)
            return;
        closing_ = true;
        asio::co_spawn(
            ws_.get_executor(),
            [](std::shared_ptr<Session> self, std::uint16_t closeCode) -> asio::awaitable<void> {
                co_await self->ws_.async_close(websocket::close_reason(closeCode), useTuple);
            }(this->shared_from_this(), code),
            asio::detached);
    }

    // Closes the TCP socket under both TLS and WebSocket, which ends pending reads with an error.
    // Setting closing_ first keeps serveWebSocket from recording that error as a client close.
    void drop() override {
        closing_ = true;
        BoostError ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }

    void sendRawThenCut(std::string bytes) override {
        asio::co_spawn(
            ws_.get_executor(),
            [](std::shared_ptr<Session> self, std::string raw) -> asio::awaitable<void> {
                // With TLS, next_layer() is the SSL stream, so the raw bytes are still encrypted;
                // only the WebSocket framing is skipped. The drop follows whether or not the write
                // succeeded.
                co_await asio::async_write(self->ws_.next_layer(), asio::buffer(raw), useTuple);
                self->drop();
            }(this->shared_from_this(), std::move(bytes)),
            asio::detached);
    }

    void stream(StreamedMessage message) override {
        asio::co_spawn(ws_.get_executor(), streamAll(this->shared_from_this(), std::move(message)), asio::detached);
    }

private:
    // Serves plain HTTP requests in a loop on one connection until one of them is an upgrade.
    // buffer lives across iterations because a read may take in bytes of the next request.
    asio::awaitable<void> serve() {
        if constexpr (isTls) {
            auto [error] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server, useTuple);
            if (error)
                co_return;
        }
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            auto [error, read] = co_await http::async_read(ws_.next_layer(), buffer, request, useTuple);
            if (error)
                co_return;
            if (websocket::is_upgrade(request)) {
                co_await serveWebSocket(std::move(request));
                co_return;
            }
            // A false answer means the connection is not reused (no keep-alive, a failed write or
            // a held request), and the session ends.
            if (!co_await state_.manifest.answer(ws_.next_layer(), request))
                co_return;
        }
    }

    // The flag is rechecked after every wake. The check and the wait run without yielding on the
    // single server thread, and holdAdmissions posts its cancel to that thread after clearing the
    // flag. So a cancel cannot fall between the check and the wait and be lost.
    asio::awaitable<void> waitWhileAdmissionsAreHeld() {
        for (;;) {
            {
                std::lock_guard lock(state_.mutex);
                if (!state_.holdAdmissions)
                    co_return;
            }
            co_await state_.admissionGate.async_wait(useTuple);
        }
    }

    asio::awaitable<void> serveWebSocket(http::request<http::string_body> request) {
        bool refuse;
        {
            std::lock_guard lock(state_.mutex);
            refuse = state_.refuseWebSockets;
        }
        if (refuse) {
            // A refused upgrade gets a 403 in the client's HTTP version, and the session then ends
            // without a WebSocket.
            http::response<http::string_body> response(http::status::forbidden, request.version());
            response.body() = "refused";
            response.prepare_payload();
            co_await http::async_write(ws_.next_layer(), response, useTuple);
            co_return;
        }
        // Allows 30 seconds for the handshakes, with no idle timeout and no keep-alive pings, so
        // the server never closes an idle client.
        ws_.set_option(
            websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
        // Raises Beast's incoming limit to serverMessageLimit, so messages over the client's own
        // limit can still arrive here.
        ws_.read_message_max(serverMessageLimit);
        // A client's close is recorded as it arrives, before the answer goes back: a client that
        // has had the answer finds its close recorded.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            // Ignores pings and pongs. It also ignores a close that arrives after the server began
            // closing, since that is the client's answer rather than its own close.
            if (kind != websocket::frame_type::close || closing_)
                return;
            std::lock_guard lock(state_.mutex);
            state_.lastCloseCode = ws_.reason().code;
            state_.clientClosedConnection = ordinal_;
            state_.changed.notify_all();
        });
        // With fragmentSize 4096, auto-fragmenting is turned on with a 4096-byte write buffer.
        // With 0 it is turned off, so each message goes out as one frame.
        ws_.auto_fragment(state_.options.fragmentSize > 0);
        if (state_.options.fragmentSize > 0)
            ws_.write_buffer_bytes(state_.options.fragmentSize);
        // Counted before the accept so that withCurrent holds whatever the test sends while the
        // answer is on its way. It is uncounted only once the admission gate is open.
        ++state_.admitting;
        auto [acceptError] = co_await ws_.async_accept(request, useTuple);
        if (!acceptError)
            co_await waitWhileAdmissionsAreHeld();
        --state_.admitting;
        // A moved-from vector is valid but unspecified, so it is cleared before new actions can be
        // held in it.
        auto held = std::move(state_.heldForAdmission);
        state_.heldForAdmission.clear();
        if (acceptError) {
            // What waited for this connection goes where it would have gone without the wait.
            if (state_.admitting > 0)
                state_.heldForAdmission = std::move(held);
            else if (state_.current)
                for (auto& action : held)
                    action(*state_.current);
            co_return;
        }

        // The newest admitted connection becomes the target of later sends, even while older ones
        // are still open.
        state_.current = this->shared_from_this();
        {
            std::lock_guard lock(state_.mutex);
            // Ordinals follow successful admissions only: the first accepted WebSocket is 1, and
            // failed handshakes take no number.
            ordinal_ = ++state_.connections;
            ++state_.openConnections;
            state_.changed.notify_all();
        }
        // Held actions run after ordinal_ is set and the connection is counted, in the order the
        // test issued them.
        for (auto& action : held)
            action(*this);
        for (;;) {
            // A message of many frames grows by whole blocks, never copied or zero-filled on the
            // way; a flat buffer would be copied at each doubling, a string-backed one cleared.
            beast::multi_buffer buffer(serverMessageLimit);
            // Reads one whole message, all its frames, into a buffer made afresh for that message.
            auto [error, read] = co_await ws_.async_read(buffer, useTuple);
            if (error) {
                std::lock_guard lock(state_.mutex);
                // closed means the close handshake finished. When the client started it, its code
                // is recorded again here, as the control callback already did on arrival.
                if (error == websocket::error::closed && !closing_) {
                    state_.lastCloseCode = ws_.reason().code;
                    state_.clientClosedConnection = ordinal_;
                }
                break;
            }
            const auto receivedAt = std::chrono::steady_clock::now();
            state_.record(beast::buffers_to_string(buffer.data()), ws_.got_binary(), ordinal_, receivedAt);
            bool refuseToken;
            {
                std::lock_guard lock(state_.mutex);
                refuseToken = state_.refuseTokens;
            }
            // Further messages do not send a second close, since close() returns at once when
            // closing_ is set.
            if (refuseToken)
                close(websocket::close_code::policy_error);
        }
        // Clears current only if no later connection has replaced it, so a newer session stays the
        // target.
        if (state_.current.get() == this)
            state_.current.reset();
        std::lock_guard lock(state_.mutex);
        --state_.openConnections;
        state_.changed.notify_all();
    }

    // Holds its own shared_ptr, so the session outlives the writes. payload refers into the
    // deque's front, which is popped only after its write completes. A failed write discards the
    // rest of the queue. writing_ is cleared at the end so that the next send starts a new writer.
    static asio::awaitable<void> writeAll(std::shared_ptr<Session> self) {
        while (!self->outbox_.empty()) {
            auto& [payload, binary] = self->outbox_.front();
            self->ws_.binary(binary);
            auto [error, written] = co_await self->ws_.async_write(asio::buffer(payload), useTuple);
            self->outbox_.pop_front();
            if (error)
                self->outbox_.clear();
        }
        self->writing_ = false;
    }

    // Frames are written below Beast, which never learns of them.
    static asio::awaitable<void> streamAll(std::shared_ptr<Session> self, StreamedMessage message) {
        // streamEnded is called whatever the outcome, so each stream counted in streamsStarted is
        // matched by exactly one end.
        const StreamOutcome outcome = co_await writeStreamed(self->ws_.next_layer(), message);
        self->state_.streamEnded(outcome);
    }

    State& state_;
    websocket::stream<Layer> ws_;
    std::size_t ordinal_ = 0;
    std::deque<std::pair<std::string, bool>> outbox_;
    bool writing_ = false;
    bool closing_ = false;
};

template <class Layer>
void startSession(State& state, tcp::socket socket) {
    // The session is owned by its running coroutine; peers holds only a weak reference to it.
    auto session = std::make_shared<Session<Layer>>(state, std::move(socket));
    state.peers.push_back(session);
    asio::co_spawn(state.io, Session<Layer>::run(session), asio::detached);
}

asio::awaitable<void> acceptLoop(State& state) {
    for (;;) {
        // Ends when the destructor closes the acceptor, which fails the pending accept.
        auto [error, socket] = co_await state.acceptor.async_accept(useTuple);
        if (error)
            co_return;
        BoostError ignored;
        // Disables Nagle's algorithm so small frames and handshake replies go out at once; a
        // failure is ignored.
        socket.set_option(tcp::no_delay(true), ignored);
        {
            std::lock_guard lock(state.mutex);
            // Stalled sockets are counted and kept open but never read, so a client's TLS or HTTP
            // handshake gets no answer.
            if (state.stallConnections) {
                ++state.stalledConnections;
                state.changed.notify_all();
                state.stalled.push_back(std::move(socket));
                continue;
            }
        }
        if (state.tls)
            startSession<asio::ssl::stream<tcp::socket>>(state, std::move(socket));
        else
            startSession<tcp::socket>(state, std::move(socket));
    }
}

// Runs `action` on the server's thread with the current connection, or with the one being taken
// in (see ServerState::admitting); `otherwise` when there is neither.
void withCurrent(State& state, std::function<void(Peer&)> action, std::function<void()> otherwise = {}) {
    // Posting keeps every touch of current, admitting and heldForAdmission on the server thread.
    // The action is held while a handshake is being answered, and otherwise run on the current
    // connection. With neither, the fallback runs, or the action is discarded.
    asio::post(state.io, [&state, action = std::move(action), otherwise = std::move(otherwise)]() mutable {
        if (state.admitting > 0)
            state.heldForAdmission.push_back(std::move(action));
        else if (state.current)
            action(*state.current);
        else if (otherwise)
            otherwise();
    });
}

}  // namespace

// Gives the header's private, forward-declared State its definition by reusing ServerState from
// the anonymous namespace.
struct LoopbackServer::State : ServerState {
    using ServerState::ServerState;
};

LoopbackServer::LoopbackServer(Options options) : state_(std::make_shared<State>(options)) {
    State& state = *state_;
    if (options.tls) {
        // Fresh certificates are made for each server. The CA is written to a temporary directory
        // so a client can be pointed at it through caFile().
        const TestCertificates certificates = makeTestCertificates();
        state.certificateDir.emplace();
        state.caFile = (*state.certificateDir / "test-ca.pem").string();
        writeFile(state.caFile, certificates.caPem);
        state.tls.emplace(asio::ssl::context::tls_server);
        state.tls->use_certificate_chain(asio::buffer(certificates.serverCertificatePem));
        state.tls->use_private_key(asio::buffer(certificates.serverKeyPem), asio::ssl::context::pem);
    }
    // Port 0 lets the system choose a free port, which is read back from the bound acceptor.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state.acceptor.open(endpoint.protocol());
    state.acceptor.bind(endpoint);
    state.acceptor.listen();
    state.port = state.acceptor.local_endpoint().port();
    // Spawned before the thread starts, so io.run() has work and does not return at once.
    asio::co_spawn(state.io, acceptLoop(state), asio::detached);

    std::promise<void> stopped;
    state.stopped = stopped.get_future();
    // Captures state by reference; the destructor joins this thread before state_ can be released.
    state.thread = std::thread([&state, stopped = std::move(stopped)]() mutable {
        state.io.run();
        // run() returns once no work is left, that is after the destructor's cleanup has ended the
        // accept loop and every session, or after io.stop().
        stopped.set_value();
    });
}

// Clears holdAdmissions before the gate is cancelled, so admissions waiting on it return instead
// of waiting again.
LoopbackServer::~LoopbackServer() {
    State& state = *state_;
    {
        std::lock_guard lock(state.mutex);
        state.holdAdmissions = false;
    }
    // Posted because the acceptor, gate, current, stalled and peers belong to the server thread.
    asio::post(state.io, [&state] {
        BoostError ignored;
        state.acceptor.close(ignored);
        state.admissionGate.cancel();
        state.current.reset();
        state.stalled.clear();
        for (auto& weak : state.peers)
            if (auto peer = weak.lock())
                peer->drop();
        state.peers.clear();
    });
    // Every operation ends once its socket is closed; a stuck one must not hang the test run.
    if (state.stopped.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        state.io.stop();
    state.thread.join();
}

unsigned short LoopbackServer::port() const { return state_->port; }

// With TLS the host is localhost, a name on the test certificate; without TLS it is the address
// the acceptor is bound to.
std::string LoopbackServer::wsUrl() const {
    return state_->options.tls ? "wss://localhost:" + std::to_string(port()) + "/ws"
                               : "ws://127.0.0.1:" + std::to_string(port()) + "/ws";
}

std::string LoopbackServer::httpUrl(const std::string& path) const {
    return state_->options.tls ? "https://localhost:" + std::to_string(port()) + path
                               : "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::string LoopbackServer::caFile() const { return state_->caFile; }

std::vector<ReceivedMessage> LoopbackServer::messages() const {
    std::lock_guard lock(state_->mutex);
    return state_->messages;
}

std::optional<ReceivedMessage> LoopbackServer::waitForMessage(std::function<bool(const ReceivedMessage&)> predicate,
                                                              std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    std::size_t checked = 0;
    // checked survives wakeups, so each message is tested once. On a match the loop returns before
    // incrementing, which leaves checked at that message's index. The message is copied while the
    // lock is still held.
    const bool found = state_->changed.wait_for(lock, timeout, [&] {
        for (; checked < state_->messages.size(); ++checked)
            if (predicate(state_->messages[checked]))
                return true;
        return false;
    });
    if (!found)
        return std::nullopt;
    return state_->messages[checked];
}

bool LoopbackServer::waitForMessageCount(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->messages.size() >= count; });
}

std::size_t LoopbackServer::connectionCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

bool LoopbackServer::waitForConnectionCount(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->connections >= count; });
}

bool LoopbackServer::isConnected() const {
    std::lock_guard lock(state_->mutex);
    return state_->openConnections > 0;
}

bool LoopbackServer::waitForDisconnect(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->openConnections == 0; });
}

void LoopbackServer::sendText(std::string text) {
    withCurrent(*state_, [text = std::move(text)](Peer& peer) mutable { peer.send(std::move(text), false); });
}

void LoopbackServer::sendBinary(std::string bytes) {
    withCurrent(*state_, [bytes = std::move(bytes)](Peer& peer) mutable { peer.send(std::move(bytes), true); });
}

void LoopbackServer::closeConnection() { closeConnection(1000); }

void LoopbackServer::closeConnection(std::uint16_t code) {
    withCurrent(*state_, [code](Peer& peer) { peer.close(code); });
}

void LoopbackServer::dropConnection() {
    withCurrent(*state_, [](Peer& peer) { peer.drop(); });
}

void LoopbackServer::sendRawThenCut(std::string bytes) {
    withCurrent(*state_, [bytes = std::move(bytes)](Peer& peer) mutable { peer.sendRawThenCut(std::move(bytes)); });
}

// streamsStarted rises before the stream is posted, so a later waitForStreamEnd blocks until this
// stream ends. With no connection, a default outcome is recorded as its end.
void LoopbackServer::streamMessage(StreamedMessage message) {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->streamsStarted;
    }
    State& state = *state_;
    withCurrent(
        state, [message = std::move(message)](Peer& peer) mutable { peer.stream(std::move(message)); },
        [&state] { state.streamEnded({}); });
}

std::optional<StreamOutcome> LoopbackServer::waitForStreamEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, timeout, [&] { return state_->streamsEnded >= state_->streamsStarted; }))
        return std::nullopt;
    return state_->lastStream;
}

void LoopbackServer::stallConnections(bool on) {
    std::lock_guard lock(state_->mutex);
    state_->stallConnections = on;
}

std::size_t LoopbackServer::stalledConnectionCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->stalledConnections;
}

// The flag is set under the lock before the cancel is posted, so waiters woken by the cancel find
// admissions no longer held.
void LoopbackServer::holdAdmissions(bool on) {
    {
        std::lock_guard lock(state_->mutex);
        state_->holdAdmissions = on;
    }
    if (!on)
        asio::post(state_->io, [&state = *state_] { state.admissionGate.cancel(); });
}

void LoopbackServer::trickleManifestResponses(std::size_t pieces, std::chrono::milliseconds pause) {
    state_->manifest.trickleResponses(pieces, pause);
}

void LoopbackServer::holdManifestRequests(bool on) { state_->manifest.holdRequests(on); }

std::optional<int> LoopbackServer::lastCloseCode() const {
    std::lock_guard lock(state_->mutex);
    return state_->lastCloseCode;
}

bool LoopbackServer::waitForClientClose(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] {
        // connections > 0 keeps the initial 0 of clientClosedConnection from matching before any
        // connection exists.
        return state_->connections > 0 && state_->clientClosedConnection == state_->connections;
    });
}

void LoopbackServer::refuseTokens(bool on) {
    std::lock_guard lock(state_->mutex);
    state_->refuseTokens = on;
}

void LoopbackServer::refuseWebSockets(bool on) {
    std::lock_guard lock(state_->mutex);
    state_->refuseWebSockets = on;
}

void LoopbackServer::setManifestResponse(unsigned status, std::string body) {
    state_->manifest.setResponse(status, std::move(body));
}

std::vector<ManifestRequest> LoopbackServer::manifestRequests() const { return state_->manifest.requests(); }

void LoopbackServer::serveOwnManifest(bool on) { state_->manifest.serveOwnManifest(on); }

std::string LoopbackServer::ownManifest() const { return state_->manifest.ownManifest(); }

}  // namespace zarnith::testing
