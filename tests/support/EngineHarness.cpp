// SPDX-License-Identifier: Apache-2.0
#include "tests/support/EngineHarness.h"

#include <algorithm>

#include "tests/support/FaultyFileSystem.h"

namespace zarnith::testing {

// Every field not set here keeps its SyncTiming default.
SyncTiming fastTiming() {
    SyncTiming timing;
    timing.reconnectPause = std::chrono::milliseconds(100);
    timing.safetyRescanInterval = std::chrono::seconds(60);  // tests ask for scans themselves
    timing.delayedVerification = std::chrono::milliseconds(300);
    timing.verificationGate = std::chrono::milliseconds(200);
    timing.remoteDeleteLifetime = std::chrono::seconds(5);
    timing.stableReadSettle = std::chrono::milliseconds(20);
    timing.stableReadRetry = std::chrono::milliseconds(30);
    timing.httpSilenceLimit = std::chrono::seconds(10);
    timing.watcherLatency = std::chrono::milliseconds(50);
    return timing;
}

EngineHarness::EngineHarness(std::string syncUrl, SyncRuntime runtime, std::filesystem::path syncFolder) {
    // An empty file system slot is filled with the shared file system under test.
    if (!runtime.fileSystem)
        runtime.fileSystem = sharedFileSystemUnderTest();
    if (syncFolder.empty())
        syncFolder = folder_ / "sync";
    // Every harness uses the same device name and token.
    SyncConfig config{syncFolder.string(), std::move(syncUrl), "test-device", "secret-token"};
    // Each callback captures the shared Reports rather than this, so a task still reporting after
    // the harness is gone writes into memory that still exists.
    client_ = SyncClient::create(
        config,
        [reports = reports_](const std::string& line) {
            // The hook runs before the line is recorded, so that a test that has seen the line also
            // sees everything the hook did. A hook that throws still has its line recorded.
            const auto record = [&] {
                std::lock_guard lock(reports->mutex);
                reports->lines.push_back(line);
            };
            try {
                if (reports->lineHook)
                    reports->lineHook(line);
            } catch (...) {
                // The line is recorded before the hook's exception is passed on.
                record();
                throw;
            }
            record();
        },
        [reports = reports_](bool connected) {
            std::lock_guard lock(reports->mutex);
            reports->statuses.push_back(connected);
        },
        [reports = reports_] { ++reports->stopped; }, std::move(runtime));
    // The weak pointer tells the harness when every share of the engine, its own and the tasks',
    // has been dropped.
    engine_ = client_;
}

EngineHarness::~EngineHarness() {
    if (client_)
        client_->stop();
    // Tasks still finishing hold the engine and call back into this harness: wait until they let go.
    client_.reset();
    // Waits at most 20 s; the result is ignored, so destruction goes on even if a task still holds
    // the engine.
    eventually([&] { return engine_.expired(); }, std::chrono::seconds(20));
}

// Unlike the destructor it does not stop the client first, and it reports whether the engine was
// freed within the timeout.
bool EngineHarness::releaseEngine(std::chrono::milliseconds timeout) {
    client_.reset();
    return eventually([&] { return engine_.expired(); }, timeout);
}

std::vector<std::string> EngineHarness::logLines() const {
    std::lock_guard lock(reports_->mutex);
    // A copy is returned under the lock, so the caller can read it while the engine keeps
    // reporting.
    return reports_->lines;
}

std::vector<bool> EngineHarness::statusReports() const {
    std::lock_guard lock(reports_->mutex);
    return reports_->statuses;
}

bool EngineHarness::hasLine(std::string_view line) const { return countLines(line) > 0; }

std::size_t EngineHarness::countLines(std::string_view line) const {
    std::lock_guard lock(reports_->mutex);
    // Counts whole lines equal to the argument, not lines that merely contain it.
    return static_cast<std::size_t>(std::count(reports_->lines.begin(), reports_->lines.end(), line));
}

bool EngineHarness::waitForLine(std::string_view line, std::chrono::milliseconds timeout) const {
    return eventually([&] { return hasLine(line); }, timeout);
}

}  // namespace zarnith::testing
