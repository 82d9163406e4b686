#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include "protocol/Result.h"
#include "sync/SyncConfig.h"
#include "sync/Task.h"
#include "sync/WebSocket.h"

namespace zarnith {

struct HttpResponse {
    unsigned status = 0;
    std::string body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One GET over http or https (same certificate rules as the WebSocket). The whole exchange,
// connection included, must finish within `timeout`, or it fails with a timeout error.
asio::awaitable<Result<HttpResponse>> httpGet(const Executor& executor, boost::urls::url_view url,
                                              const HttpHeaders& headers, const TransportOptions& options,
                                              Duration timeout);

}  // namespace zarnith
