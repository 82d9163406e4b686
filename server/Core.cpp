// SPDX-License-Identifier: Apache-2.0
#include "server/Core.h"

#include "server/SpaceService.h"

namespace zarnith::server {

// Members are built in declaration order, so worker_ exists before commits_, hub_ and
// housekeeping_ take it. commits_' callback reaches hub_ through `this`; it only runs after a
// batch commits, by which time hub_ is built.
Core::Core(ServerConfig config, std::unique_ptr<Store> store, Executor io)
    : config_(std::move(config)),
      store_(std::move(store)),
      io_(std::move(io)),
      worker_(*store_),
      commits_(*store_, worker_, config_.limits, io_, [this] { hub_.forwardNewChanges(); }),
      hub_(*store_, worker_, commits_, config_.limits, io_),
      housekeeping_(*store_, worker_, hub_, config_, io_) {}

Core::~Core() {
    // Joining first means no queued store work runs against a store being destroyed. The store is
    // then released before the remaining members go.
    joinStore();
    store_.reset();
}

asio::awaitable<Result<std::optional<TokenRecord>>> Core::authenticate(std::string_view token) {
    // The token is copied into a std::string because the caller's view need not outlive the
    // coroutine's suspension.
    return onStore([token = std::string(token)](Store& store) { return SpaceService(store).authenticate(token); });
}

asio::awaitable<Result<std::string>> Core::manifestBody(std::string space) {
    return onStore([space = std::move(space)](Store& store) { return SpaceService(store).manifestBody(space); });
}

asio::awaitable<Result<bool>> Core::heldTime(std::string space, std::string path, std::int64_t mtimeNs) {
    return onStore([space = std::move(space), path = std::move(path), mtimeNs](Store& store) {
        return SpaceService(store).heldTime(space, path, mtimeNs);
    });
}

asio::awaitable<Result<Rules::Reconciliation>> Core::reconciliation(std::string space, Manifest manifest) {
    return onStore([space = std::move(space), manifest = std::move(manifest)](Store& store) {
        return SpaceService(store).reconciliation(space, manifest);
    });
}

void Core::closeAll() {
    hub_.stop();
    // Stopping the hub and housekeeping first, as the header says, means no device joins after the
    // close.
    housekeeping_.stop();
    hub_.disconnectAll(CloseCode::goingAway);
}

}  // namespace zarnith::server
