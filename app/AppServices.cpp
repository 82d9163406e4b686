// SPDX-License-Identifier: Apache-2.0
#include "app/AppServices.h"

#include <utility>

#include "app/LoginItemManager.h"
#include "app/SettingsStore.h"
#include "sync/SyncClient.h"

namespace zarnith {
namespace {

// Adapts the static SettingsStore functions to the SettingsStorage interface, so AppServices can
// hold the real preferences behind a shared_ptr and a caller can put another SettingsStorage in
// its place.
class PreferencesFile final : public SettingsStorage {
public:
    ZarnithSettings load() override { return SettingsStore::load(); }
    void save(const ZarnithSettings& settings) override { SettingsStore::save(settings); }
    ServerTrust loadTrust() override { return SettingsStore::loadTrust(); }
    void saveTrust(const ServerTrust& trust) override { SettingsStore::saveTrust(trust); }
};

// Forwards to KeychainStore; `done` is moved through untouched, so when and where it runs is
// decided by KeychainStore::loadToken, not here.
class SecretStore final : public TokenStorage {
public:
    void load(QObject* context, KeychainStore::LoadCallback done) override {
        KeychainStore::loadToken(context, std::move(done));
    }
    void save(const QString& token) override { KeychainStore::saveToken(token); }
};

// Forwards to LoginItemManager; the error_code from setEnabled is passed back as is, and
// AppState::saveSettings logs it when it is set.
class AutostartEntry final : public LoginItem {
public:
    bool isEnabled() override { return LoginItemManager::isEnabled(); }
    std::error_code setEnabled(bool enabled) override { return LoginItemManager::setEnabled(enabled); }
};

// Overrides both defaulted SyncRun hooks, so the wait after stop() and the user's answer on held
// deletions both reach the SyncClient.
class EngineRun final : public SyncRun {
public:
    explicit EngineRun(std::shared_ptr<SyncClient> client) : client_(std::move(client)) {}
    void start() override { client_->start(); }
    void stop() override { client_->stop(); }
    void waitUntilDisconnected(std::chrono::milliseconds limit) override { client_->waitUntilDisconnected(limit); }
    void resolveHeldDeletions(HeldDeletionChoice choice) override { client_->resolveHeldDeletions(choice); }

private:
    // Held as the shared_ptr that SyncClient::create returns.
    std::shared_ptr<SyncClient> client_;
};

}  // namespace

std::shared_ptr<SettingsStorage> systemSettingsStorage() { return std::make_shared<PreferencesFile>(); }
std::shared_ptr<TokenStorage> systemTokenStorage() { return std::make_shared<SecretStore>(); }
std::shared_ptr<LoginItem> systemLoginItem() { return std::make_shared<AutostartEntry>(); }

// Splits SyncReports into its three callbacks in the order SyncClient::create takes them (log,
// status, stopped) and moves every argument in; the signature matches SyncRunFactory, so
// AppServices::createRun can default to this function.
std::unique_ptr<SyncRun> createEngineRun(SyncConfig config, SyncReports reports, SyncRuntime runtime) {
    return std::make_unique<EngineRun>(SyncClient::create(std::move(config), std::move(reports.log),
                                                          std::move(reports.status), std::move(reports.stopped),
                                                          std::move(runtime)));
}

}  // namespace zarnith
