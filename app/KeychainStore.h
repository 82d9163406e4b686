// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <optional>

#include <QString>

class QObject;

// The access token in the user's secret store (the Secret Service on Linux): one item, service
// "zarnith", account "sync-token". The token is never kept anywhere else, and there is no
// plain-text fallback: without a secret store, loading gives none and saving changes nothing.
//
// The secret store is asynchronous, and so is this interface: each operation queues a job and
// returns at once; jobs run one after another in the order they were queued, on the event loop of
// the calling (main) thread. Nothing here blocks or spins the event loop.
namespace zarnith::KeychainStore {

struct LoadedToken {
    // The stored token; none when there is no item, the store could not be read, or the stored
    // bytes are not valid UTF-8.
    std::optional<QString> token;
    // False when the store itself could not be read (no secret service, a locked or refused
    // keyring): whatever it holds is unknown, and overwriting it would lose the user's token.
    bool isStoreReadable = true;
};
// Not called if `context` is destroyed first.
using LoadCallback = std::function<void(LoadedToken loaded)>;

void loadToken(QObject* context, LoadCallback done);
// Stores the token's UTF-8 bytes (an empty token stores an empty item). Failures are silent;
// `done`, if given, is called when the job has finished either way.
void saveToken(const QString& token, std::function<void()> done = {});

}  // namespace zarnith::KeychainStore
