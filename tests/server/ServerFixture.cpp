// SPDX-License-Identifier: Apache-2.0
#include "tests/server/ServerFixture.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "protocol/Base64.h"
#include "protocol/Messages.h"
#include "protocol/Sha256.h"
#include "server/Rules.h"
#include "server/ServerLog.h"
#include "server/Tokens.h"
#include "sync/HttpClient.h"
#include "sync/Task.h"

namespace zarnith::server::testing {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using BoostError = boost::system::error_code;

// Each awaited operation with this token hands back its error as the first element of a tuple
// instead of throwing, so readLoop, send and close can look at errors themselves.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

std::string shown(std::string_view content) {
    // Content past 64 bytes shows as its size, so 100 bytes becomes "<100 bytes>" and a failure
    // line stays short; 64 bytes or fewer show as they are.
    if (content.size() > 64)
        return "<" + std::to_string(content.size()) + " bytes>";
    return std::string(content);
}

// Picks the put or the deletion form by the entry's kind, so stored() writes the same line
// describe() writes for a message; a deletion ignores `content`.
std::string describeEntry(const Entry& entry, const std::string& content) {
    return entry.kind == Entry::Kind::file ? put(entry.path, entry.timeNs, content)
                                           : deletion(entry.path, entry.timeNs);
}

// The path a greeting names so that its reconciliation ends in a request the test can wait for.
std::string greetingMark(std::string_view name) { return "greeted by " + std::string(name); }

// The path goes through Rules::key, the same key stored() reads it back with; the caller fills in
// the kind, bytes, hash and size.
Change seedChange(const std::string& space, const std::string& path, std::int64_t timeNs) {
    Change change;
    change.space = space;
    change.entry.path = Rules::key(path);
    change.entry.timeNs = timeNs;
    change.entry.device = "seed";
    return change;
}

}  // namespace

// --- Messages ---

std::string helloMessage(std::string_view token, std::string_view name, const Manifest& manifest) {
    return Messages::hello(token, name, manifest);
}

// The hash is taken over the very content sent, so the server sees a put whose data and hash
// agree.
std::string putMessage(std::string_view path, std::int64_t mtimeNs, std::string_view content) {
    return Messages::putText(path, mtimeNs, Sha256::of(content), content);
}

std::string deleteMessage(std::string_view path, std::int64_t deleteNs) { return Messages::deletion(path, deleteNs); }

std::string put(std::string_view path, std::int64_t mtimeNs, std::string_view content) {
    return "put " + std::string(path) + " " + std::to_string(mtimeNs) + " " + shown(content);
}

std::string deletion(std::string_view path, std::int64_t deleteNs) {
    return "delete " + std::string(path) + " " + std::to_string(deleteNs);
}

// Anything that is not a JSON object, or lacks what its type needs, comes back as its raw text, so
// an odd message shows up verbatim in a failure.
std::string describe(std::string_view text) {
    BoostError error;
    const json::value value = json::parse(text, error);
    if (error || !value.is_object())
        return std::string(text);
    const json::object& message = value.get_object();
    const std::string type(Messages::stringMember(message, "type").value_or(""));
    const std::string path(Messages::stringMember(message, "path").value_or(""));
    if (type == "put") {
        const auto mtime = Messages::readMtime(message);
        const auto data = Base64::decode(Messages::stringMember(message, "data").value_or("?"));
        const auto hash = Messages::stringMember(message, "hash");
        if (!mtime || !data)
            return std::string(text);
        // A missing hash, or one that does not match the decoded data, shows as "<bad hash>" in
        // place of the content.
        return put(path, *mtime, !hash || *hash != Sha256::of(*data) ? "<bad hash>" : *data);
    }
    if (type == "delete") {
        const json::value* when = message.if_contains("delete_ns");
        // A missing or non-numeric delete_ns leaves `time` empty, and the message is then returned
        // raw.
        const auto time = when ? Messages::timeFromNumber(*when) : std::nullopt;
        const json::value* mtime = message.if_contains("mtime_ns");
        // A device reads either member; both must say the same.
        if (!time || !mtime || Messages::timeFromNumber(*mtime) != time)
            return std::string(text);
        return deletion(path, *time);
    }
    // Paths are sorted so a comparison does not hang on the order the server chose: ["b", "a"]
    // becomes "request [a, b]"; a non-string item shows as its JSON.
    if (type == "request" && message.contains("paths") && message.at("paths").is_array()) {
        std::vector<std::string> paths;
        for (const json::value& item : message.at("paths").get_array())
            paths.push_back(item.is_string() ? std::string(item.get_string()) : json::serialize(item));
        std::sort(paths.begin(), paths.end());
        std::string line = "request [";
        for (std::size_t i = 0; i < paths.size(); ++i)
            line += (i ? ", " : "") + paths[i];
        return line + "]";
    }
    return std::string(text);
}

// --- TestServer ---

TestServer::TestServer(const std::function<void(ServerConfig&)>& adjust) : data_(folder_ / "data") {
    // ZARNITH_SERVER_LOG=1 shows the server's lines when a test needs explaining.
    ServerLog::setEnabled(std::getenv("ZARNITH_SERVER_LOG") != nullptr);
    // Port 0 lets the system pick a free port, which start() reads back from the server.
    config_.listenAddress = "127.0.0.1";
    config_.port = 0;
    // Short pauses keep tests quick; `adjust` runs after them, so a test can still lengthen them.
    config_.limits.refusalDelay = 20ms;
    config_.changePoll = 50ms;
    if (adjust)
        adjust(config_);
    // This is the test's own handle; start() opens a second one on the same folder for the server,
    // so what was seeded before start() is there when the server comes up.
    auto opened = SqliteStore::open(data_);
    if (!opened)
        throw std::runtime_error("cannot open the store: " + opened.error().message());
    store_ = std::move(*opened);
}

// Stopping here joins the server thread before the store, and last the temporary folder (declared
// first, so destroyed last), go away.
TestServer::~TestServer() { stop(); }

void TestServer::seedPut(const std::string& space, const std::string& path, std::int64_t mtimeNs,
                         const std::string& content) {
    Change change = seedChange(space, path, mtimeNs);
    change.bytes = std::make_shared<const std::string>(content);
    change.entry.hash = Sha256::of(content);
    change.entry.size = content.size();
    // A seed the store does not accept, for instance one it finds stale, throws at once rather
    // than leaving the test on a space it did not mean.
    auto result = store_->apply(std::span<const Change>(&change, 1));
    if (!result || result->front().outcome != Outcome::accepted)
        throw std::runtime_error("seeding " + path + " failed");
}

void TestServer::seedDelete(const std::string& space, const std::string& path, std::int64_t deleteNs) {
    Change change = seedChange(space, path, deleteNs);
    change.entry.kind = Entry::Kind::deletion;
    auto result = store_->apply(std::span<const Change>(&change, 1));
    if (!result || result->front().outcome != Outcome::accepted)
        throw std::runtime_error("seeding the deletion of " + path + " failed");
}

void TestServer::start() {
    auto serverStore = SqliteStore::open(data_);
    if (!serverStore)
        throw std::runtime_error("cannot open the server's store: " + serverStore.error().message());
    auto created = SyncServer::create(config_, std::move(*serverStore));
    if (!created)
        throw std::runtime_error("cannot create the server: " + created.error().message());
    server_ = std::move(*created);
    port_ = server_->port();
    // The thread gets a raw pointer; stop() joins the thread before resetting server_, so the
    // pointer outlives its use.
    thread_ = std::thread([server = server_.get()] { server->run(); });
}

// Returns early when never started or already stopped, so stop() followed by the destructor does
// nothing the second time.
void TestServer::stop() {
    if (!server_)
        return;
    server_->stop();
    if (thread_.joinable())
        thread_.join();
    server_.reset();
}

std::string TestServer::addToken(const std::string& name, const std::string& space) {
    // Only the digest goes into the store; the plain token goes back to the test to present in its
    // greeting.
    const std::string token = Tokens::generate();
    if (const std::error_code error = store_->addToken(name, space, Tokens::digest(token)))
        throw std::runtime_error("cannot add a token: " + error.message());
    return token;
}

void TestServer::revokeToken(const std::string& name) {
    auto revoked = store_->revokeToken(name);
    // An error or a false answer, such as for a name with no token, throws.
    if (!revoked || !*revoked)
        throw std::runtime_error("cannot revoke " + name);
}

std::string TestServer::stored(const std::string& space, const std::string& path) {
    auto entry = store_->entry(space, Rules::key(path));
    if (!entry)
        throw std::runtime_error("cannot read the store: " + entry.error().message());
    // An absent entry reads as "nothing"; a file entry whose content cannot be found throws.
    if (!*entry)
        return "nothing";
    std::string content;
    if ((*entry)->kind == Entry::Kind::file) {
        auto bytes = store_->content((*entry)->hash);
        if (!bytes)
            throw std::runtime_error("a stored file without content: " + path);
        content = **bytes;
    }
    return describeEntry(**entry, content);
}

// --- WireDevice ---

WireDevice::WireDevice(unsigned short port, Options options)
    : work_(io_.get_executor()), ws_(io_), resume_(io_), paused_(!options.reading) {
    // The timer never expires, so a wait on it ends only when startReading() or the destructor
    // cancels it.
    resume_.expires_at(asio::steady_timer::time_point::max());
    tcp::socket& socket = beast::get_lowest_layer(ws_).socket();
    socket.open(tcp::v4());
    // Set before connecting, since TCP settles the receive window when the connection opens.
    if (options.receiveBuffer > 0)
        socket.set_option(asio::socket_base::receive_buffer_size(options.receiveBuffer));
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Zero lifts Beast's message size limit, so large messages from the server are read whole.
    ws_.read_message_max(0);
    // Connect and handshake run synchronously on the test thread; only then does the I/O thread
    // start, with readLoop already spawned.
    ws_.handshake("127.0.0.1:" + std::to_string(port), options.target);
    asio::co_spawn(io_, readLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

WireDevice::~WireDevice() {
    // The shutdown is posted because ws_ and resume_ belong to the I/O thread: closing the socket
    // fails a pending read, cancelling resume_ wakes a paused loop, and closing_ keeps it from
    // waiting again, so readLoop ends by its read failing.
    asio::post(io_, [this] {
        BoostError ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
        resume_.cancel();
        closing_ = true;
    });
    // Without the work guard, run() returns once readLoop has finished, and the join below can
    // complete.
    work_.reset();
    thread_.join();
}

void WireDevice::startReading() {
    asio::post(io_, [this] {
        paused_ = false;
        // Cancelling completes the pending wait, letting readLoop go on to read.
        resume_.cancel();
    });
}

void WireDevice::pauseReading() {
    asio::post(io_, [this] { paused_ = true; });
}

asio::awaitable<void> WireDevice::readLoop() {
    for (;;) {
        // A cancelled wait returns here, and the loop checks the flags again, since pauseReading()
        // may have set paused_ anew in the meantime.
        while (paused_ && !closing_)
            co_await resume_.async_wait(useTuple);
        beast::flat_buffer buffer;
        auto [error, count] = co_await ws_.async_read(buffer, useTuple);
        // The lock covers only the state the test thread shares; the read itself runs without it.
        std::lock_guard lock(mutex_);
        if (error) {
            ended_ = true;
            // A close frame from the server ends the read with websocket::error::closed and its
            // code; any other error, such as a cut connection, records 0.
            closeCode_ = error == websocket::error::closed ? static_cast<int>(ws_.reason().code) : 0;
            changed_.notify_all();
            co_return;
        }
        inbox_.push_back(beast::buffers_to_string(buffer.data()));
        changed_.notify_all();
    }
}

std::error_code WireDevice::send(std::string text) {
    // After a timed-out write no new one is started; every later send reports a timeout at once.
    if (broken_)
        return std::make_error_code(std::errc::timed_out);
    // The promise and the message are shared with the coroutine, which can outlive this call when
    // it times out, so the buffer stays alive while the write is under way.
    auto done = std::make_shared<std::promise<BoostError>>();
    auto future = done->get_future();
    auto message = std::make_shared<std::string>(std::move(text));
    asio::co_spawn(
        io_,
        [this, done, message]() -> asio::awaitable<void> {
            auto [error, count] = co_await ws_.async_write(asio::buffer(*message), useTuple);
            done->set_value(error);
        },
        asio::detached);
    if (future.wait_for(eventTimeout) != std::future_status::ready) {
        // A write still under way: no other may start beside it.
        broken_ = true;
        return std::make_error_code(std::errc::timed_out);
    }
    return future.get();
}

std::vector<std::string> WireDevice::greet(std::string_view token, std::string_view name, Manifest manifest) {
    const std::string mark = greetingMark(name);
    // The mark is given time 1; the server does not hold it, and the request that names it closes
    // the greeting's reconciliation.
    manifest[mark] = 1;
    if (const std::error_code error = send(helloMessage(token, name, manifest)))
        throw std::runtime_error("cannot send the greeting: " + error.message());
    std::vector<std::string> received;
    // Each message before that request is described and kept in arrival order.
    for (;;) {
        auto text = nextText(eventTimeout);
        if (!text)
            throw std::runtime_error("the greeting of " + std::string(name) + " was not answered");
        BoostError error;
        json::value value = json::parse(*text, error);
        json::object* message = error ? nullptr : value.if_object();
        json::array* paths = message && message->contains("paths") ? message->at("paths").if_array() : nullptr;
        // When `paths` is null the search is skipped and `marked` is never compared.
        const auto marked = paths ? std::find(paths->begin(), paths->end(), json::value(mark)) : nullptr;
        if (paths && marked != paths->end()) {
            // Removing the mark leaves the rest of that request; a request that named only the
            // mark adds nothing.
            paths->erase(marked);
            // What else was requested stays.
            if (!paths->empty())
                received.push_back(describe(json::serialize(value)));
            return received;
        }
        received.push_back(describe(*text));
    }
}

std::optional<std::string> WireDevice::putAndAsk(std::string_view path, std::int64_t mtimeNs,
                                                 std::string_view content) {
    // The deletion is one nanosecond older than the put (put at 100, delete at 99), which makes
    // the server answer with what it holds; `||` skips the deletion when the put fails, and either
    // failure gives nothing.
    if (send(putMessage(path, mtimeNs, content)) || send(deleteMessage(path, mtimeNs - 1)))
        return std::nullopt;
    return next();
}

std::optional<std::string> WireDevice::next(std::chrono::milliseconds timeout) {
    auto text = nextText(timeout);
    if (!text)
        return std::nullopt;
    return describe(*text);
}

std::optional<std::string> WireDevice::nextText(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Wakes on a message or the end; messages still queued at the end are returned first, and only
    // then does nothing come back.
    changed_.wait_for(lock, timeout, [this] { return !inbox_.empty() || ended_; });
    if (inbox_.empty())
        return std::nullopt;
    std::string text = std::move(inbox_.front());
    inbox_.pop_front();
    return text;
}

std::optional<int> WireDevice::waitForEnd(std::chrono::milliseconds timeout) {
    // Reading restarts so a paused device reads through to the close; messages received meanwhile
    // stay unread in inbox_.
    startReading();
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return ended_; }))
        return std::nullopt;
    return closeCode_;
}

void WireDevice::close() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::co_spawn(
        io_,
        [this, done]() -> asio::awaitable<void> {
            co_await ws_.async_close(websocket::close_code::normal, useTuple);
            done->set_value();
        },
        asio::detached);
    // Returns whether or not the server answered within eventTimeout; the close's error is
    // discarded.
    future.wait_for(eventTimeout);
}

int WireDevice::nativeHandle() { return beast::get_lowest_layer(ws_).socket().native_handle(); }

bool waitForPeerHangUp(int fd, std::chrono::milliseconds timeout) {
    // POLLRDHUP reports the peer's hang-up even with unread data in front of it; POLLHUP and
    // POLLERR are reported without asking.
    pollfd watched{fd, POLLRDHUP, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(timeout.count()));
    return ready == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// --- HTTP ---

HttpAnswer httpGet(const std::string& url, const std::string& authorization, const TransportOptions& options) {
    HttpHeaders headers;
    // No Authorization header is sent for an empty `authorization`, which lets a test ask without
    // credentials.
    if (!authorization.empty())
        headers.emplace_back("Authorization", authorization);
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        throw std::runtime_error("not a URL: " + url);
    // Runs on the shared worker pool through await(), and the client gives up after eventTimeout
    // of silence.
    auto answer = await(zarnith::httpGet(sharedWorkerPool().get_executor(), *parsed, headers, options,
                                         zarnith::HttpLimits{.silence = eventTimeout}));
    if (!answer)
        throw std::runtime_error("GET " + url + " failed: " + answer.error().message());
    return {answer->status, answer->body};
}

std::string manifestLines(const std::string& body) {
    BoostError error;
    const json::value value = json::parse(body, error);
    if (error || !value.is_object())
        return "not a JSON object: " + body;
    // The map orders the lines by path: {"b":2,"a":1} becomes "a=1\nb=2\n"; a value that is not an
    // integer is marked with its JSON.
    std::map<std::string, std::string> sorted;
    for (const auto& member : value.get_object())
        sorted[std::string(member.key())] = member.value().is_int64()
                                                ? std::to_string(member.value().get_int64())
                                                : "not an integer: " + json::serialize(member.value());
    std::string lines;
    for (const auto& [path, time] : sorted)
        lines += path + "=" + time + "\n";
    return lines;
}

}  // namespace zarnith::server::testing
