// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync/SyncActivity.h"

namespace zarnith {

// Keeps the engine's progress and hands each change to the activity callback, in the order the
// changes were made: the callback is called with the reporter's own lock held, so a later state is
// never overtaken by an earlier one. The callback only posts (as the engine's other callbacks do)
// and must not call back into the engine. No engine state is guarded here.
class ActivityReporter {
public:
    explicit ActivityReporter(ActivityCallback callback) : callback_(std::move(callback)) {}

    // Applies `change` to the progress and reports the result when it differs. Changes of the
    // indexing count alone are reported at most every `indexingInterval`, so that a folder of many
    // small files does not flood the receiver; the end of indexing is always reported.
    void update(const std::function<void(SyncProgress&)>& change);
    // Reports something that happened, at once.
    void report(const SyncActivity& activity);

    static constexpr std::chrono::milliseconds indexingInterval{100};

private:
    const ActivityCallback callback_;
    std::mutex mutex_;
    SyncProgress progress_;
    SyncProgress reported_;
    std::optional<std::chrono::steady_clock::time_point> lastIndexingReport_;
};

// Files on their way to the server in one run of uploads (a scan's, a request's, a resend), counted
// in the progress from construction until each is done or the batch ends.
class UploadBatch {
public:
    UploadBatch(ActivityReporter& reporter, const std::vector<std::pair<std::string, std::uint64_t>>& files);
    ~UploadBatch();
    UploadBatch(const UploadBatch&) = delete;
    UploadBatch& operator=(const UploadBatch&) = delete;

    // `rel` has been sent or given up on.
    void done(const std::string& rel);

private:
    ActivityReporter& reporter_;
    // By path, since files finish in any order and a batch may hold a hundred thousand.
    std::unordered_multimap<std::string, std::uint64_t> left_;
};

}  // namespace zarnith
