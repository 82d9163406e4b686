// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "server/Core.h"
#include "server/DeviceRequests.h"
#include "server/WebSocketDevice_beast.h"

namespace zarnith::server {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A response to `request` with the headers every answer carries.
HttpResponse httpAnswer(const HttpRequest& request, boost::beast::http::status status, std::string body,
                        std::string_view contentType = "text/plain");

// One thing the HTTP side serves: which targets and which method it takes, how large a body it
// reads (0: a request with a body is not read), and what answers it.
struct HttpRoute {
    std::function<bool(const DeviceRequests::HttpTarget& target)> matches;
    boost::beast::http::verb method = boost::beast::http::verb::get;
    std::size_t bodyLimit = 0;
    std::function<boost::asio::awaitable<HttpResponse>(const HttpRequest& request)> answer;
};

// The routes of the sync service: the manifest and the health check. The WebSocket upgrade at
// ".../ws" comes before any of them.
std::vector<HttpRoute> syncRoutes(Core& core);

// Serves HTTP requests on one connection, in turn, until it ends or becomes a device's WebSocket.
template <class Stream>
boost::asio::awaitable<void> serveHttp(Core& core, const std::vector<HttpRoute>& routes, Stream stream,
                                       std::string peer);

extern template boost::asio::awaitable<void> serveHttp<PlainStream>(Core&, const std::vector<HttpRoute>&, PlainStream,
                                                                    std::string);
extern template boost::asio::awaitable<void> serveHttp<TlsStream>(Core&, const std::vector<HttpRoute>&, TlsStream,
                                                                  std::string);

}  // namespace zarnith::server
