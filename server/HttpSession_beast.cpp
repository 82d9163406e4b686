// SPDX-License-Identifier: Apache-2.0
#include "server/HttpSession_beast.h"

#include <algorithm>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "server/ServerLog.h"

namespace zarnith::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The same 16 KiB caps the connection's read buffer and the header parser, so a request whose
// header is larger fails async_read_header and the connection ends with no answer.
constexpr std::size_t headerLimit = 16 * 1024;

// A missing Authorization header, or one that bearerToken cannot read, leaves no token and ends in
// 401 with a Bearer challenge. The body is built for the space of the token's holder, since the
// request names no space, and is sent as JSON.
asio::awaitable<HttpResponse> manifest(Core& core, const HttpRequest& request) {
    const auto authorization = request.find(http::field::authorization);
    const std::optional<std::string> token =
        authorization == request.end() ? std::nullopt : DeviceRequests::bearerToken(authorization->value());
    std::optional<TokenRecord> holder;
    if (token) {
        auto found = co_await core.authenticate(*token);
        // A failed lookup says nothing about the token, so it gets 503 and not 401; the device is
        // not told its token is wrong when the store could not check it.
        if (!found) {
            ServerLog::event("store-error", {{"during", "manifest"}, {"error", found.error().message()}});
            co_return httpAnswer(request, http::status::service_unavailable, "store unavailable\n");
        }
        // Whatever the lookup found becomes the holder; the check below answers 401 whenever it is
        // still empty.
        holder = std::move(*found);
    }
    if (!holder) {
        auto response = httpAnswer(request, http::status::unauthorized, "unauthorized\n");
        response.set(http::field::www_authenticate, "Bearer");
        co_return response;
    }
    auto body = co_await core.manifestBody(holder->space);
    if (!body) {
        ServerLog::event("store-error", {{"during", "manifest"}, {"error", body.error().message()}});
        co_return httpAnswer(request, http::status::service_unavailable, "store unavailable\n");
    }
    co_return httpAnswer(request, http::status::ok, std::move(*body), "application/json");
}

// The store is really asked: lastSequence goes through core.onStore, and its value is thrown away.
// Only whether it answered decides between 200 and 503.
asio::awaitable<HttpResponse> health(Core& core, const HttpRequest& request) {
    auto reachable = co_await core.onStore([](Store& store) { return store.lastSequence(); });
    co_return reachable ? httpAnswer(request, http::status::ok, "ok\n")
                        : httpAnswer(request, http::status::service_unavailable, "store unreachable\n");
}

// "GET only", or the methods the routes take.
std::string methodsTaken(const std::vector<HttpRoute>& routes) {
    // Duplicates are skipped and first-seen order is kept, so the two GET routes of syncRoutes
    // give "GET only\n", and routes for GET and POST would give "GET, POST only\n".
    std::vector<http::verb> methods;
    for (const HttpRoute& route : routes) {
        if (std::find(methods.begin(), methods.end(), route.method) == methods.end())
            methods.push_back(route.method);
    }
    std::string text;
    for (const http::verb method : methods)
        text.append(text.empty() ? "" : ", ").append(http::to_string(method));
    return text + " only\n";
}

}  // namespace

// The response copies the request's HTTP version and keep-alive choice, which serveHttp then reads
// to decide whether to close. No-store keeps any cache from serving an old manifest or health
// state, and prepare_payload sets Content-Length from the body.
HttpResponse httpAnswer(const HttpRequest& request, http::status status, std::string body,
                        std::string_view contentType) {
    HttpResponse response{status, request.version()};
    response.set(http::field::server, "zarnith-server");
    response.set(http::field::content_type, contentType);
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

// Both routes take GET with bodyLimit 0, so any body sent to them ends the connection. The lambdas
// hold core by reference, so Core must outlive the returned routes.
std::vector<HttpRoute> syncRoutes(Core& core) {
    return {
        {DeviceRequests::isManifest, http::verb::get, 0,
         [&core](const HttpRequest& request) { return manifest(core, request); }},
        {DeviceRequests::isHealthCheck, http::verb::get, 0,
         [&core](const HttpRequest& request) { return health(core, request); }},
    };
}

template <class Stream>
asio::awaitable<void> serveHttp(Core& core, const std::vector<HttpRoute>& routes, Stream stream, std::string peer) {
    beast::flat_buffer buffer(headerLimit);
    for (;;) {
        // The timeout is reset for each request, so a keep-alive connection left idle that long
        // fails its next header read and ends.
        beast::get_lowest_layer(stream).expires_after(core.limits().handshakeTimeout);
        http::request_parser<http::string_body> parser;
        parser.header_limit(headerLimit);
        // Only the header is read first, so that a route can be chosen and its body limit set
        // before any body byte is read.
        auto [headerError, headerCount] = co_await http::async_read_header(stream, buffer, parser, useTuple);
        if (headerError)
            co_return;
        const auto& header = parser.get();
        const std::optional<DeviceRequests::HttpTarget> target = DeviceRequests::readTarget(header.target());
        const bool upgrade = target && beast::websocket::is_upgrade(header) && DeviceRequests::isWebSocket(*target);

        const HttpRoute* route = nullptr;
        bool targetKnown = false;
        // An upgrade skips matching altogether. targetKnown records that some route takes this
        // target under another method, which later turns a would-be 404 into 405.
        for (const HttpRoute& candidate : routes) {
            if (upgrade || !target || !candidate.matches(*target))
                continue;
            targetKnown = true;
            if (candidate.method == header.method()) {
                route = &candidate;
                break;
            }
        }
        // A body larger than the route takes (any body, where it takes none) ends the connection
        // unread.
        const std::size_t bodyLimit = route ? route->bodyLimit : 0;
        // A declared Content-Length over the limit ends the connection at once, e.g. 10 bytes sent
        // to a route whose limit is 0. body_limit bounds bodies whose length is not declared in
        // advance.
        if (const auto length = parser.content_length(); length && *length > bodyLimit)
            co_return;
        parser.body_limit(bodyLimit);
        auto [readError, count] = co_await http::async_read(stream, buffer, parser, useTuple);
        if (readError)
            co_return;
        HttpRequest request = parser.release();
        // The stream and the upgrade request go to the WebSocket device, and HTTP serving on this
        // connection ends here.
        if (upgrade) {
            co_await serveWebSocketDevice(core, std::move(peer), std::move(stream), std::move(request));
            co_return;
        }

        HttpResponse response;
        if (route) {
            response = co_await route->answer(request);
        } else if (target && (targetKnown || std::none_of(routes.begin(), routes.end(), [&](const HttpRoute& r) {
                                  return r.method == request.method();
                              }))) {
            response = httpAnswer(request, http::status::method_not_allowed, methodsTaken(routes));
        } else {
            response = httpAnswer(request, http::status::not_found, "not found\n");
        }
        auto [writeError, written] = co_await http::async_write(stream, response, useTuple);
        // When the request did not ask for keep-alive, neither does the response, so the loop ends
        // and the stream is destroyed with the coroutine.
        if (writeError || !response.keep_alive())
            co_return;
    }
}

// These match the extern declarations in the header, so the template is compiled only here, once
// for each stream type.
template asio::awaitable<void> serveHttp<PlainStream>(Core&, const std::vector<HttpRoute>&, PlainStream, std::string);
template asio::awaitable<void> serveHttp<TlsStream>(Core&, const std::vector<HttpRoute>&, TlsStream, std::string);

}  // namespace zarnith::server
