// Placeholder: the Beast HTTP client arrives here.
#include "sync/HttpClient.h"

namespace zarnith {

asio::awaitable<Result<HttpResponse>> httpGet(const Executor&, boost::urls::url_view, const HttpHeaders&,
                                              const TransportOptions&, Duration) {
    co_return std::make_error_code(std::errc::not_supported);
}

}  // namespace zarnith
