// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/SyncClient.h"
#include "tests/support/TempDir.h"

namespace zarnith::testing {

// A clock that tests move by hand, for the engine's wall-clock rules (watchdog, gates, expiry).
class ManualClock {
public:
    Clock::time_point now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(Duration by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }

private:
    mutable std::mutex mutex_;
    Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1'700'000'000));
};

// Timings short enough for tests: nothing waits for seconds unless a test asks for it.
SyncTiming fastTiming();

// An engine on a temporary sync folder, with its reports collected for the test to inspect.
class EngineHarness {
public:
    // The sync folder is `syncFolder` when given, else "sync" in the harness's temporary folder.
    explicit EngineHarness(std::string syncUrl, SyncRuntime runtime = {runtimeWith(fastTiming())},
                           std::filesystem::path syncFolder = {});
    ~EngineHarness();

    static SyncRuntime runtimeWith(SyncTiming timing) {
        SyncRuntime runtime;
        runtime.timing = timing;
        return runtime;
    }

    SyncClient& client() { return *client_; }
    // Called with every line just before it is recorded, on the reporting thread. Set before start().
    void onLine(std::function<void(const std::string&)> hook) { reports_->lineHook = std::move(hook); }
    // Drops the harness's share of the engine and waits until every task has let go of it as well,
    // that is, until every task has ended. client() is unusable afterwards.
    bool releaseEngine(std::chrono::milliseconds timeout);
    std::shared_ptr<SyncClient> shared() { return client_; }
    const std::filesystem::path& folder() const { return folder_.path(); }
    std::filesystem::path operator/(std::string_view relative) const { return folder_ / relative; }

    std::vector<std::string> logLines() const;
    std::vector<bool> statusReports() const;
    int stoppedReports() const { return reports_->stopped.load(); }
    bool hasLine(std::string_view line) const;
    bool waitForLine(std::string_view line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::size_t countLines(std::string_view line) const;

private:
    // Shared with the engine's callbacks, so that a task still reporting while the harness goes
    // away writes into memory that is still there, and hands it over properly when it lets go.
    struct Reports {
        mutable std::mutex mutex;
        std::vector<std::string> lines;
        std::vector<bool> statuses;
        std::atomic<int> stopped{0};
        std::function<void(const std::string&)> lineHook;
    };

    TempDir folder_;
    std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
    std::shared_ptr<SyncClient> client_;
    std::weak_ptr<SyncClient> engine_;
};

}  // namespace zarnith::testing
