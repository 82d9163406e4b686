// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <QString>

#include "app/KeychainStore.h"
#include "app/ServerTrust.h"
#include "app/ZarnithSettings.h"
#include "sync/SyncConfig.h"

class QObject;

namespace zarnith {

// What the application state reaches outside itself: the preferences, the secret store, the login
// item and the engine.

class SettingsStorage {
public:
    virtual ~SettingsStorage() = default;
    virtual ZarnithSettings load() = 0;
    virtual void save(const ZarnithSettings& settings) = 0;
    virtual ServerTrust loadTrust() = 0;
    virtual void saveTrust(const ServerTrust& trust) = 0;
};

// Asynchronous like the secret store behind it: `done` runs later on the caller's event loop, and
// not at all once `context` is gone.
class TokenStorage {
public:
    virtual ~TokenStorage() = default;
    virtual void load(QObject* context, KeychainStore::LoadCallback done) = 0;
    virtual void save(const QString& token) = 0;
};

class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual bool isEnabled() = 0;
    virtual std::error_code setEnabled(bool enabled) = 0;
};

// One run of the engine, as the state drives it; dropping it does not stop it.
class SyncRun {
public:
    virtual ~SyncRun() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    // After stop(): blocks until the server has had the close, or `limit` has passed.
    virtual void waitUntilDisconnected(std::chrono::milliseconds limit) { (void)limit; }
    // The user's answer to deletions the run holds back; a run that holds none ignores it.
    virtual void resolveHeldDeletions(HeldDeletionChoice) {}
};

// The engine's reports, called on its threads.
struct SyncReports {
    std::function<void(const std::string& line)> log;
    std::function<void(bool connected)> status;
    std::function<void()> stopped;
};
using SyncRunFactory =
    std::function<std::unique_ptr<SyncRun>(SyncConfig config, SyncReports reports, SyncRuntime runtime)>;

std::shared_ptr<SettingsStorage> systemSettingsStorage();
std::shared_ptr<TokenStorage> systemTokenStorage();
std::shared_ptr<LoginItem> systemLoginItem();
std::unique_ptr<SyncRun> createEngineRun(SyncConfig config, SyncReports reports, SyncRuntime runtime);

// Every member starts as the real one, so a caller replaces only those it wants to hold in its hand.
struct AppServices {
    std::shared_ptr<SettingsStorage> settings = systemSettingsStorage();
    std::shared_ptr<TokenStorage> tokens = systemTokenStorage();
    std::shared_ptr<LoginItem> loginItem = systemLoginItem();
    SyncRunFactory createRun = createEngineRun;
};

}  // namespace zarnith
