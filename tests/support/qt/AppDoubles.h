// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <QPointer>
#include <QString>

#include "app/AppServices.h"

namespace zarnith::testing {

// Preferences in memory.
class MemorySettings final : public SettingsStorage {
public:
    ZarnithSettings stored;
    ServerTrust trust;
    int saves = 0;

    ZarnithSettings load() override { return stored; }
    void save(const ZarnithSettings& settings) override {
        stored = settings;
        ++saves;
    }
    ServerTrust loadTrust() override { return trust; }
    void saveTrust(const ServerTrust& value) override { trust = value; }
};

// A secret store in memory. A read is answered on the next turn of the event loop, like the real
// one's, or, while `holdReads` is set, only when the test calls `answerRead()`.
class MemoryTokens final : public TokenStorage {
public:
    std::optional<QString> stored;
    bool isReadable = true;
    bool holdReads = false;

    void load(QObject* context, KeychainStore::LoadCallback done) override;
    void save(const QString& token) override { stored = token; }
    // Answers the read that waits, if any; returns whether one did.
    bool answerRead();

private:
    QPointer<QObject> readContext_;
    KeychainStore::LoadCallback readDone_;
};

// A login item that registers in memory, or fails with `failure`.
class MemoryLoginItem final : public LoginItem {
public:
    bool enabled = false;
    std::error_code failure;

    bool isEnabled() override { return enabled; }
    std::error_code setEnabled(bool value) override {
        if (failure)
            return failure;
        enabled = value;
        return {};
    }
};

// Engine runs the test plays: each records what it was made with and whether it was started and
// stopped, and the test calls its reports as the engine would.
struct RecordedRun {
    SyncConfig config;
    SyncReports reports;
    SyncRuntime runtime;
    bool started = false;
    bool stopped = false;
};

class RecordedRuns {
public:
    std::unique_ptr<SyncRun> make(SyncConfig config, SyncReports reports, SyncRuntime runtime);
    const std::vector<std::shared_ptr<RecordedRun>>& all() const { return runs_; }
    RecordedRun& last() const { return *runs_.back(); }

private:
    std::vector<std::shared_ptr<RecordedRun>> runs_;
};

// Services that touch nothing outside the process; the parts stay reachable for the test.
struct MemoryServices {
    std::shared_ptr<MemorySettings> settings = std::make_shared<MemorySettings>();
    std::shared_ptr<MemoryTokens> tokens = std::make_shared<MemoryTokens>();
    std::shared_ptr<MemoryLoginItem> loginItem = std::make_shared<MemoryLoginItem>();
    std::shared_ptr<RecordedRuns> runs = std::make_shared<RecordedRuns>();

    AppServices services() const;
};

}  // namespace zarnith::testing
