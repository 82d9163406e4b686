// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>

#include "protocol/Result.h"
#include "server/ServerConfig.h"
#include "server/Store.h"

namespace zarnith::server {

// zarnith-server's service: the WebSocket at ".../ws" and the manifest at ".../files" on one
// port, plain or TLS, over one store.
class SyncServer {
public:
    // Binds the listening socket and loads the TLS files; nothing is served before run(). Fails
    // with a readable error (the address in use, a certificate that does not load).
    static Result<std::unique_ptr<SyncServer>> create(ServerConfig config, std::unique_ptr<Store> store);
    ~SyncServer();

    unsigned short port() const;
    // Serves until stop(); the calling thread becomes the server's I/O thread.
    void run();
    // From any thread, a signal handler's thread included: closes every connection with 1001.
    void stop();

private:
    struct State;
    explicit SyncServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace zarnith::server
