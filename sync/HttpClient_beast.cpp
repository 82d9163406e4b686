// SPDX-License-Identifier: Apache-2.0
#include "sync/HttpClient.h"

#include <algorithm>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "sync/Transport.h"

namespace zarnith {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using BoostError = boost::system::error_code;
using Strand = asio::strand<Executor>;

// Each awaited operation gives back its error code inside a tuple, next to any result, instead of
// throwing; every step below checks that code and returns it.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// The response's status line and headers together may take at most 64 KiB; a larger head makes the
// parser fail, and that error is returned.
constexpr std::uint32_t headerLimit = 64 * 1024;

// One request on a fresh connection, bounded by a limit on silence (every step that moves bytes
// pushes it back) within an overall limit. When a limit is reached, or the task is cancelled, the
// socket is closed, which ends whichever step is under way.
template <class Layer>
class Exchange : public std::enable_shared_from_this<Exchange<Layer>> {
    // Any layer other than a plain TCP socket is taken to be the TLS stream, which needs a
    // context, a server name and a handshake.
    static constexpr bool isTls = !std::is_same_v<Layer, tcp::socket>;
    using SteadyClock = transport::SteadyClock;

public:
    // Members are built in declaration order, so `tlsContext_` already holds the moved-in context
    // when `makeStream()` builds `stream_` from it; moving `stream_` above `tlsContext_` would
    // hand the TLS stream an empty optional.
    Exchange(const Executor& executor, transport::Endpoint endpoint, std::optional<asio::ssl::context> tlsContext,
             HttpLimits limits)
        : strand_(asio::make_strand(executor)),
          endpoint_(std::move(endpoint)),
          limits_(limits),
          resolver_(strand_),
          tlsContext_(std::move(tlsContext)),
          stream_(makeStream()) {}

    const Strand& strand() const { return strand_; }

    // On the strand. The outcome is left in result(): a coroutine spawned to be awaited must return
    // something default-constructible.
    asio::awaitable<void> run(http::request<http::empty_body> request, std::uint64_t bodyLimit) {
        // Holding a strong reference keeps the exchange alive for the whole run, even if every
        // other owner has let go.
        auto self = this->shared_from_this();
        // Starts as cancellation, so that an exchange cancelled before it began reports
        // `operation_canceled` without touching the network.
        Result<HttpResponse> response = std::make_error_code(std::errc::operation_canceled);
        if (!cancelled_) {
            const auto start = SteadyClock::now();
            const auto overallEnd = start + limits_.overall;
            lastProgress_ = start;
            // Named, not temporaries: GCC 12 may destroy a temporary of a co_await expression twice.
            asio::awaitable<std::optional<Result<HttpResponse>>> bounded = transport::bounded(
                exchange(std::move(request), bodyLimit),
                [self, overallEnd] { return std::min(self->lastProgress_ + self->limits_.silence, overallEnd); },
                [self] { self->cut(); });
            // No value means a limit ran out first. With a silence of 60 s and an overall limit of
            // 1 h, bytes arriving at 59:30 give min(60:30, 60:00), so 60:00 stays the deadline.
            std::optional<Result<HttpResponse>> finished = co_await std::move(bounded);
            if (finished)
                response = std::move(*finished);
            else if (!cancelled_)
                response = std::error_code(make_error_code(asio::error::timed_out));
        }
        // Once finished, a late `cancel()` does nothing. The cut that follows frees the socket and
        // resolver on every path.
        finished_ = true;
        cut();
        // Closing the socket for a cancellation makes the step under way fail with some I/O error;
        // that error is reported as `operation_canceled` instead. An exchange that succeeded just
        // before the cancel keeps its response.
        if (!response && cancelled_)
            result_.emplace(std::make_error_code(std::errc::operation_canceled));
        else
            result_ = std::move(response);
    }

    // On the strand: the task that waits for this exchange was cancelled.
    void cancel() {
        // Calls after the end, or repeated calls, do nothing, so the socket is closed at most once
        // through this path.
        if (finished_ || cancelled_)
            return;
        cancelled_ = true;
        cut();
    }

    // Valid only after `run()` has returned, since only then is `result_` filled in; it moves the
    // response out, so it can be called once.
    Result<HttpResponse> result() && { return std::move(*result_); }

private:
    Layer makeStream() {
        if constexpr (isTls)
            return Layer(strand_, *tlsContext_);
        else
            return Layer(strand_);
    }

    // Pushes back the silence deadline that the bounded wait in `run()` reads.
    void progress() { lastProgress_ = SteadyClock::now(); }

    asio::awaitable<Result<HttpResponse>> exchange(http::request<http::empty_body> request, std::uint64_t bodyLimit) {
        // Steps go in order: resolve, connect, TLS handshake if needed, write, then read. The
        // first failure is returned as it is, and progress is marked only after steps that moved
        // bytes.
        auto [resolveError, endpoints] = co_await resolver_.async_resolve(endpoint_.host, endpoint_.port, useTuple);
        if (resolveError)
            co_return std::error_code(resolveError);
        auto [connectError, connected] =
            co_await asio::async_connect(beast::get_lowest_layer(stream_), endpoints, useTuple);
        if (connectError)
            co_return std::error_code(connectError);
        progress();
        if constexpr (isTls) {
            // The host name is attached to the TLS session before the handshake, so the server can
            // pick its certificate for that name.
            if (auto error = transport::setServerName(stream_.native_handle(), endpoint_.host))
                co_return error;
            auto [tlsError] = co_await stream_.async_handshake(asio::ssl::stream_base::client, useTuple);
            if (tlsError)
                co_return std::error_code(tlsError);
            progress();
        }
        auto [writeError, written] = co_await http::async_write(stream_, request, useTuple);
        if (writeError)
            co_return std::error_code(writeError);
        progress();

        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.header_limit(headerLimit);
        // The body cap comes from the caller: `httpGet` passes the transport's largest incoming
        // message. A longer body ends the read with a parser error.
        parser.body_limit(bodyLimit);
        // Piece by piece, so that each piece that arrives counts as a sign of life.
        while (!parser.is_done()) {
            auto [readError, read] = co_await http::async_read_some(stream_, buffer, parser, useTuple);
            if (readError)
                co_return std::error_code(readError);
            progress();
        }
        // Reached only once the parser has a complete message; the body is moved into the reply,
        // not copied.
        auto message = parser.release();
        HttpResponse response;
        response.status = message.result_int();
        response.body = std::move(message.body());
        co_return response;
    }

    // Stops a resolve in progress and closes the bare TCP socket under any TLS layer, without a
    // TLS shutdown. A close error is dropped, since the socket is being given up anyway.
    void cut() {
        resolver_.cancel();
        BoostError ignored;
        beast::get_lowest_layer(stream_).close(ignored);
    }

    Strand strand_;
    transport::Endpoint endpoint_;
    HttpLimits limits_;
    tcp::resolver resolver_;
    std::optional<asio::ssl::context> tlsContext_;
    Layer stream_;
    // Strand only, like everything else here.
    SteadyClock::time_point lastProgress_;
    bool finished_ = false;
    bool cancelled_ = false;
    std::optional<Result<HttpResponse>> result_;
};

// Makes one shared exchange, ties the task's cancellation to it, runs it to the end on its strand,
// then takes its result.
template <class Layer>
asio::awaitable<Result<HttpResponse>> runExchange(const Executor& executor, transport::Endpoint endpoint,
                                                  std::optional<asio::ssl::context> tlsContext,
                                                  http::request<http::empty_body> request, HttpLimits limits,
                                                  std::uint64_t bodyLimit, TaskControl* task) {
    auto exchange = std::make_shared<Exchange<Layer>>(executor, std::move(endpoint), std::move(tlsContext), limits);
    TaskControl::Registration onCancel;
    if (task) {
        // The callback holds only a weak pointer, so a cancellation that arrives after the
        // exchange is gone does nothing.
        onCancel = task->whenCancelled([weak = std::weak_ptr<Exchange<Layer>>(exchange)] {
            if (auto held = weak.lock())
                asio::post(held->strand(), [weak] {
                    if (auto running = weak.lock())
                        running->cancel();
                });
        });
    }
    // Waits for `run()` to finish on the exchange's strand. `onCancel` stays in scope until the
    // result is taken.
    co_await asio::co_spawn(exchange->strand(), exchange->run(std::move(request), bodyLimit), asio::use_awaitable);
    co_return std::move(*exchange).result();
}

// A control character in a value (a line break above all) would end the header line early and start
// another: part of the value, a token say, would travel as a header of its own choosing.
bool isValidFieldValue(std::string_view value) {
    // Rejects bytes 0x00–0x1F except tab, and 0x7F. The cast to unsigned keeps UTF-8 bytes (0x80
    // and above) from reading as negative and being refused. "abc\r\nX: y" is rejected, while
    // "abc\tdef" passes.
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

}  // namespace

asio::awaitable<Result<HttpResponse>> httpGet(const Executor& executor, boost::urls::url_view url,
                                              const HttpHeaders& headers, const TransportOptions& options,
                                              HttpLimits limits, TaskControl* task) {
    // Only the http and https schemes are accepted. The endpoint carries the host, port, request
    // target, Host field text and whether TLS is used.
    auto endpoint = transport::endpointOf(url, boost::urls::scheme::http, boost::urls::scheme::https);
    if (!endpoint)
        co_return endpoint.error();

    // Every value is checked before any request is built, so one bad header fails the whole call
    // with `invalid_argument` and nothing is sent.
    for (const auto& [name, value] : headers)
        if (!isValidFieldValue(value))
            co_return std::make_error_code(std::errc::invalid_argument);

    // Version 11 is HTTP/1.1. Host is set before the caller's headers, so a Host among them
    // replaces it.
    http::request<http::empty_body> request(http::verb::get, endpoint->target, 11);
    request.set(http::field::host, endpoint->hostField);
    for (const auto& [name, value] : headers)
        request.set(name, value);
    // Asks the server to close after the reply, matching the one fresh connection each exchange
    // uses.
    request.keep_alive(false);

    // Plain http needs no TLS context; only https goes on to build one for the host.
    if (!endpoint->tls)
        co_return co_await runExchange<tcp::socket>(executor, std::move(*endpoint), std::nullopt, std::move(request),
                                                    limits, options.maxIncomingMessage, task);
    auto context = transport::makeTlsContext(options, endpoint->host);
    if (!context)
        co_return context.error();
    co_return co_await runExchange<asio::ssl::stream<tcp::socket>>(executor, std::move(*endpoint), std::move(*context),
                                                                   std::move(request), limits,
                                                                   options.maxIncomingMessage, task);
}

}  // namespace zarnith
