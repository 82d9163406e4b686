// SPDX-License-Identifier: Apache-2.0
#include "tests/support/qt/AppDoubles.h"

#include <utility>

#include <QMetaObject>

namespace zarnith::testing {

// The callback waits in readDone_ until answered. The queued call puts the answer on a later turn
// of the context's event loop, so it never arrives inside load itself. With holdReads set nothing
// is queued, and only answerRead delivers it.
void MemoryTokens::load(QObject* context, KeychainStore::LoadCallback done) {
    readContext_ = context;
    readDone_ = std::move(done);
    if (!holdReads)
        QMetaObject::invokeMethod(
            context, [this] { answerRead(); }, Qt::QueuedConnection);
}

bool MemoryTokens::answerRead() {
    if (!readDone_)
        return false;
    // Clearing readDone_ before calling it makes a second call, or the queued call after a manual
    // answer, return false. A destroyed context leaves readContext_ null, so the answer is dropped
    // yet still counted. An unreadable store answers nullopt whatever is stored.
    KeychainStore::LoadCallback done = std::exchange(readDone_, nullptr);
    if (readContext_)
        done(KeychainStore::LoadedToken{isReadable ? stored : std::nullopt, isReadable});
    return true;
}

namespace {

class PlayedRun final : public SyncRun {
public:
    explicit PlayedRun(std::shared_ptr<RecordedRun> run) : run_(std::move(run)) {}
    void start() override { run_->started = true; }
    void stop() override { run_->stopped = true; }

private:
    std::shared_ptr<RecordedRun> run_;
};

}  // namespace

std::unique_ptr<SyncRun> RecordedRuns::make(SyncConfig config, SyncReports reports, SyncRuntime runtime) {
    // The record is shared with the PlayedRun handed out, so the test still sees started and
    // stopped after the caller has destroyed the run.
    auto run = std::make_shared<RecordedRun>();
    run->config = std::move(config);
    run->reports = std::move(reports);
    run->runtime = std::move(runtime);
    runs_.push_back(run);
    return std::make_unique<PlayedRun>(std::move(run));
}

AppServices MemoryServices::services() const {
    AppServices services;
    services.settings = settings;
    services.tokens = tokens;
    services.loginItem = loginItem;
    services.createRun = [runs = runs](SyncConfig config, SyncReports reports, SyncRuntime runtime) {
        return runs->make(std::move(config), std::move(reports), std::move(runtime));
    };
    return services;
}

}  // namespace zarnith::testing
