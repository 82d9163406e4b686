#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/value.hpp>

namespace zarnith::testing {

struct ManifestRequest {
    std::string target;
    std::string authorization;
    std::vector<std::pair<std::string, std::string>> headers;  // every header field, as received
};

// The loopback server's HTTP side: every GET, on any path, is recorded and answered with the
// manifest response the test set, or with the server's own view built from the messages it took.
// The settings may change from any thread while answers are written on the server's.
class ManifestResponder {
public:
    void setResponse(unsigned status, std::string body);
    std::vector<ManifestRequest> requests() const;
    void holdRequests(bool on);
    void trickleResponses(std::size_t pieces, std::chrono::milliseconds pause);
    void serveOwnManifest(bool on);
    std::string ownManifest() const;
    // A message a client sent: a put or a delete changes the own view.
    void noteMessage(const boost::json::value& message);

    // Answers `request` on `stream`; false when the connection is not to be read again.
    template <class Stream>
    boost::asio::awaitable<bool> answer(Stream& stream,
                                        const boost::beast::http::request<boost::beast::http::string_body>& request);

private:
    struct Answer {
        bool hold = false;
        unsigned status = 200;
        std::string body;
        std::size_t pieces = 0;
        std::chrono::milliseconds pause{0};
    };
    Answer take(ManifestRequest recorded);
    std::string ownManifestLocked() const;

    mutable std::mutex mutex_;
    unsigned status_ = 200;
    std::string body_ = "{}";
    bool serveOwn_ = false;
    std::map<std::string, std::int64_t> own_;
    std::vector<ManifestRequest> requests_;
    bool hold_ = false;
    std::size_t tricklePieces_ = 0;
    std::chrono::milliseconds tricklePause_{0};
};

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
    const std::size_t step = (raw.size() + planned.pieces - 1) / planned.pieces;
    asio::steady_timer timer(stream.get_executor());
    for (std::size_t at = 0; at < raw.size(); at += step) {
        if (at > 0) {
            timer.expires_after(planned.pause);
            co_await timer.async_wait(useTuple);
        }
        auto [error, written] =
            co_await asio::async_write(stream, asio::buffer(raw.data() + at, std::min(step, raw.size() - at)), useTuple);
        if (error)
            co_return false;
    }
    co_return request.keep_alive();
}

}  // namespace zarnith::testing
