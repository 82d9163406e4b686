// SPDX-License-Identifier: Apache-2.0
#include "sync/ActivityReporter.h"

#include <algorithm>

namespace zarnith {

void ActivityReporter::update(const std::function<void(SyncProgress&)>& change) {
    std::lock_guard lock(mutex_);
    change(progress_);
    // The change is kept in `progress_` even when nothing is reported.
    if (progress_ == reported_ || !callback_)
        return;
    // `countOnly` equals `progress_` exactly when `filesIndexed` is the only field that differs.
    // For example, with 500 reported, 501 now and the last indexing report 40 ms ago, nothing is
    // sent. `reported_` keeps 500 until a later change gets through.
    SyncProgress countOnly = reported_;
    countOnly.filesIndexed = progress_.filesIndexed;
    const auto now = std::chrono::steady_clock::now();
    if (countOnly == progress_ && lastIndexingReport_ && now - *lastIndexingReport_ < indexingInterval)
        return;
    // The timestamp is taken only while indexing. When indexing ends, `isIndexing` changes too, so
    // that change is never held back.
    if (progress_.isIndexing)
        lastIndexingReport_ = now;
    reported_ = progress_;
    callback_(SyncActivity(progress_));
}

// Bypasses the progress and its throttling; still under the lock, so it keeps its place among the
// reports from `update`.
void ActivityReporter::report(const SyncActivity& activity) {
    std::lock_guard lock(mutex_);
    if (callback_)
        callback_(activity);
}

namespace {

std::uint64_t bytesOf(const std::unordered_multimap<std::string, std::uint64_t>& files) {
    std::uint64_t bytes = 0;
    for (const auto& file : files)
        bytes += file.second;
    return bytes;
}

}  // namespace

// The whole batch is added in one update, so it is reported once. The multimap keeps repeated
// paths as separate entries.
UploadBatch::UploadBatch(ActivityReporter& reporter, const std::vector<std::pair<std::string, std::uint64_t>>& files)
    : reporter_(reporter), left_(files.begin(), files.end()) {
    if (left_.empty())
        return;
    const std::uint64_t bytes = bytesOf(left_);
    reporter_.update([&](SyncProgress& progress) {
        progress.uploadFilesLeft += left_.size();
        progress.uploadBytesLeft += bytes;
    });
}

// Whatever was never marked done is taken back out, clamped so that the counts do not go below
// zero.
UploadBatch::~UploadBatch() {
    if (left_.empty())
        return;
    const std::uint64_t bytes = bytesOf(left_);
    reporter_.update([&](SyncProgress& progress) {
        progress.uploadFilesLeft -= std::min(progress.uploadFilesLeft, left_.size());
        progress.uploadBytesLeft -= std::min(progress.uploadBytesLeft, bytes);
    });
}

void UploadBatch::done(const std::string& rel) {
    const auto file = left_.find(rel);
    // A path that is not in the batch, or has already been done as often as it appeared, changes
    // nothing.
    if (file == left_.end())
        return;
    const std::uint64_t bytes = file->second;
    left_.erase(file);
    reporter_.update([&](SyncProgress& progress) {
        // Clamped at zero so that the unsigned counts cannot wrap.
        progress.uploadFilesLeft -= std::min<std::size_t>(progress.uploadFilesLeft, 1);
        progress.uploadBytesLeft -= std::min(progress.uploadBytesLeft, bytes);
    });
}

}  // namespace zarnith
