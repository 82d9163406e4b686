// Placeholder: the Beast WebSocket transport arrives here.
#include "sync/WebSocket.h"

namespace zarnith {

std::shared_ptr<WebSocketConnection> openWebSocket(const Executor&, boost::urls::url_view, const TransportOptions&) {
    return nullptr;
}

}  // namespace zarnith
