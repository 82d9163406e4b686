// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/Core.h"
#include "server/Streams_beast.h"

namespace zarnith::server {

// Serves one device over the WebSocket that `request` asks to upgrade `stream` to, until the
// connection ends: the session's protocol over a plain or TLS stream.
template <class Stream>
boost::asio::awaitable<void> serveWebSocketDevice(Core& core, std::string peer, Stream stream,
                                                  boost::beast::http::request<boost::beast::http::string_body> request);

extern template boost::asio::awaitable<void> serveWebSocketDevice<PlainStream>(
    Core&, std::string, PlainStream, boost::beast::http::request<boost::beast::http::string_body>);
extern template boost::asio::awaitable<void> serveWebSocketDevice<TlsStream>(
    Core&, std::string, TlsStream, boost::beast::http::request<boost::beast::http::string_body>);

// How long a device that does not take our close frame (it stopped reading) has before it is cut off.
inline constexpr auto closeGrace = std::chrono::seconds(5);

}  // namespace zarnith::server
