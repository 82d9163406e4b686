// SPDX-License-Identifier: Apache-2.0
#include "tests/support/ManifestResponder.h"

#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace zarnith::testing {

// Applies to requests that arrive afterwards, since take copies the settings once per request.
void ManifestResponder::setResponse(unsigned status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
}

std::vector<ManifestRequest> ManifestResponder::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ManifestResponder::holdRequests(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
}

void ManifestResponder::trickleResponses(std::size_t pieces, std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex_);
    tricklePieces_ = pieces;
    tricklePause_ = pause;
}

void ManifestResponder::serveOwnManifest(bool on) {
    std::lock_guard lock(mutex_);
    serveOwn_ = on;
}

std::string ManifestResponder::ownManifest() const {
    std::lock_guard lock(mutex_);
    return ownManifestLocked();
}

// The caller must hold mutex_; both ownManifest and take do.
std::string ManifestResponder::ownManifestLocked() const {
    boost::json::object manifest;
    for (const auto& [path, mtime] : own_)
        manifest[path] = mtime;
    return boost::json::serialize(manifest);
}

// Called for every message the server records, with null for text that is not JSON. Only objects
// with a string type and a string path count. {"type":"put","path":"a","mtime_ns":5} sets a to 5.
// A put without an int64 mtime_ns is ignored, a delete removes the path, and any other type is
// ignored.
void ManifestResponder::noteMessage(const boost::json::value& message) {
    const auto* object = message.if_object();
    if (!object)
        return;
    const auto* type = object->if_contains("type");
    const auto* path = object->if_contains("path");
    if (!type || !type->is_string() || !path || !path->is_string())
        return;
    const std::string key(path->get_string());
    const auto* mtime = object->if_contains("mtime_ns");
    std::lock_guard lock(mutex_);
    if (type->get_string() == "put" && mtime && mtime->is_int64())
        own_[key] = mtime->get_int64();
    else if (type->get_string() == "delete")
        own_.erase(key);
}

// Records the request and copies every setting under one lock, so a single answer never mixes
// settings changed partway through.
ManifestResponder::Answer ManifestResponder::take(ManifestRequest recorded) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(recorded));
    return Answer{hold_, status_, serveOwn_ ? ownManifestLocked() : body_, tricklePieces_, tricklePause_};
}

// Returns whether the caller may read another request on this connection. It is false when the
// request is held, when a write fails, or when the client did not ask for keep-alive.
template <class Stream>
boost::asio::awaitable<bool> ManifestResponder::answer(
    Stream& stream, const boost::beast::http::request<boost::beast::http::string_body>& request) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
    ManifestRequest recorded;
    recorded.target = std::string(request.target());
    recorded.authorization = std::string(request[http::field::authorization]);
    for (const auto& field : request)
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    const Answer planned = take(std::move(recorded));
    if (planned.hold) {
        // Nothing more is expected from the client: this read ends when it gives up and closes.
        char byte;
        // The result is ignored: whatever ends this read, the connection is finished with.
        co_await stream.async_read_some(asio::buffer(&byte, 1), useTuple);
        co_return false;
    }
    http::response<http::string_body> response;
    response.result(planned.status);
    response.body() = planned.body;
    response.version(request.version());
    response.set(http::field::content_type, "application/json");
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    if (planned.pieces == 0) {
        auto [error, written] = co_await http::async_write(stream, response, useTuple);
        co_return !error && request.keep_alive();
    }
    // The whole answer, headers included, in parts with the pause before each but the first.
    std::ostringstream serialized;
    serialized << response;
    const std::string raw = serialized.str();
    // Rounded-up division. A 250-byte answer in 3 pieces gives a step of 84, with parts of 84, 84
    // and 82 bytes. With more pieces than bytes, each part is one byte and there are fewer parts
    // than asked.
    const std::size_t step = (raw.size() + planned.pieces - 1) / planned.pieces;
    asio::steady_timer timer(stream.get_executor());
    for (std::size_t at = 0; at < raw.size(); at += step) {
        if (at > 0) {
            timer.expires_after(planned.pause);
            co_await timer.async_wait(useTuple);
        }
        auto [error, written] = co_await asio::async_write(
            stream, asio::buffer(raw.data() + at, std::min(step, raw.size() - at)), useTuple);
        if (error)
            co_return false;
    }
    co_return request.keep_alive();
}

// Instantiated for the two streams that sessions hand in: the plain socket and the SSL stream over
// it.
template boost::asio::awaitable<bool> ManifestResponder::answer(
    boost::asio::ip::tcp::socket&, const boost::beast::http::request<boost::beast::http::string_body>&);
template boost::asio::awaitable<bool> ManifestResponder::answer(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>&,
    const boost::beast::http::request<boost::beast::http::string_body>&);

}  // namespace zarnith::testing
