// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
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

// How long an exchange may take. A large answer on a slow link takes long but keeps moving; what
// is given up on is a connection that has gone quiet.
struct HttpLimits {
    Duration silence = std::chrono::seconds(60);  // no step of the exchange moved a byte for this long
    Duration overall = std::chrono::hours(1);     // from the start of the exchange, however lively
};

// One GET over http or https (same certificate rules as the WebSocket). Fails with a timeout error
// when a limit of `limits` is reached, and with operation_canceled once `task` (if any) is cancelled.
asio::awaitable<Result<HttpResponse>> httpGet(const Executor& executor, boost::urls::url_view url,
                                              const HttpHeaders& headers, const TransportOptions& options,
                                              HttpLimits limits, TaskControl* task = nullptr);

}  // namespace zarnith
