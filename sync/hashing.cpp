// SPDX-License-Identifier: Apache-2.0
#include "sync/SyncClient.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "protocol/FileTime.h"
#include "protocol/PathRules.h"
#include "protocol/Sha256.h"
#include "sync/FileStamp.h"
#include "sync/ReadError.h"
#include "sync/SafeFs.h"

namespace zarnith {
namespace {

class ReadErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "zarnith.ReadError"; }
    std::string message(int code) const override {
        switch (static_cast<ReadError>(code)) {
        case ReadError::keptChanging: return "The file kept changing while it was being read.";
        case ReadError::notRegularFile: return "The item is not a regular file.";
        }
        return "Unknown read error " + std::to_string(code) + ".";
    }
};

// Reads in pieces and hashes each piece while it is still in the cache, so that a large file
// crosses memory once for both.
Result<FileContent> readAll(const FileSystem& files, int fd) {
    constexpr std::size_t pieceSize = 1 << 20;
    const Result<FileStatus> status = files.status(fd);
    if (!status)
        return status.error();
    Sha256 digest;
    std::string bytes;
    // One byte more than the size, so that a file that has not grown is done after one read and
    // the read that finds its end.
    bytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(status->size, 0)) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size())
            bytes.resize(bytes.size() * 2);
        const Result<std::size_t> count =
            files.read(fd, std::span(bytes.data() + filled, std::min(bytes.size() - filled, pieceSize)));
        if (!count)
            return count.error();
        if (*count == 0)
            break;
        digest.update(std::string_view(bytes.data() + filled, *count));
        filled += *count;
    }
    bytes.resize(filled);
    return FileContent{std::move(bytes), digest.finish()};
}

// One worker of the start-up hashing: takes paths from the shared counter until none are left,
// streaming each file through the digest in large reads.
class FileHasher {
public:
    struct Hashed {
        std::string hash;
        // The file's state as it was hashed, when the cache may keep it.
        std::optional<HashCache::Stamp> keep;
    };

    FileHasher(const FileSystem& files, HashCache* cache, const TaskControl* task)
        : files_(files), cache_(cache), task_(task), buffer(std::make_unique<char[]>(bufferSize)) {}

    std::optional<Hashed> hash(int root, const std::string& rel) {
        const auto opened = openBeneath(files_, root, rel);
        if (!opened)
            return std::nullopt;
        const Result<FileStatus> before = files_.status(opened->get());
        if (!before)
            return std::nullopt;
        for (;;) {
            if (task_ && task_->isCancelled()) {
                digest.finish();
                return std::nullopt;
            }
            const Result<std::size_t> count = files_.read(opened->get(), std::span(buffer.get(), bufferSize));
            if (!count) {
                digest.finish();
                return std::nullopt;
            }
            if (*count == 0)
                break;
            digest.update(std::string_view(buffer.get(), *count));
        }
        Hashed hashed{digest.finish(), std::nullopt};
        // Kept only when the file held still through the read and its last change is settled.
        if (cache_) {
            if (const Result<FileStatus> after = files_.status(opened->get())) {
                const HashCache::Stamp stamp = HashCache::Stamp::of(*after);
                if (stamp == HashCache::Stamp::of(*before) && cache_->isSettled(stamp))
                    hashed.keep = stamp;
            }
        }
        return hashed;
    }

private:
    static constexpr std::size_t bufferSize = 1 << 20;
    const FileSystem& files_;
    HashCache* cache_;
    const TaskControl* task_;
    Sha256 digest;
    std::unique_ptr<char[]> buffer;
};

// The stable read's rounds: each opens the sync folder afresh and makes one attempt below it. A
// failed attempt is followed by a pause, and after the last one its error is given. Cancelling
// the task ends a pause at once: no further attempt, operation_canceled instead.
template <class Attempt>
auto untilSettled(const FileSystem& files, std::filesystem::path folder, const SyncTiming& timing, TaskControl& task,
                  Attempt attempt) -> decltype(attempt(Fd())) {
    std::error_code lastError = make_error_code(ReadError::keptChanging);
    for (int round = 0; round < std::max(1, timing.stableReadAttempts); ++round) {
        Result<Fd> root = SafeFs::openRoot(files, folder);
        if (!root) {
            lastError = root.error();
        } else {
            auto result = co_await attempt(std::move(root.value()));
            if (result)
                co_return std::move(result);
            lastError = result.error();
        }
        if (!co_await task.sleep(timing.stableReadRetry))
            co_return std::make_error_code(std::errc::operation_canceled);
    }
    co_return lastError;
}

}  // namespace

Result<Fd> openBeneath(const FileSystem& files, int root, const std::string& rel) {
    const std::vector<std::string> names = PathRules::components(rel);
    const Result<SafeFs::Entry> entry = SafeFs::locate(files, root, names, SafeFs::Parents::mustExist);
    if (!entry)
        return entry.error();
    return SafeFs::openRegularFile(files, entry->directory.get(), entry->name);
}

Result<FileStamp> stampOf(const FileSystem& files, int fd) {
    const Result<FileStatus> status = files.status(fd);
    if (!status)
        return status.error();
    return FileStamp{status->size, status->modified};
}

std::error_code stillAtItsName(const FileSystem& files, int root, const std::string& rel, int fd) {
    const Result<SafeFs::Entry> entry =
        SafeFs::locate(files, root, PathRules::components(rel), SafeFs::Parents::mustExist);
    if (!entry)
        return entry.error();
    const Result<FileStatus> named = SafeFs::statEntry(files, entry->directory.get(), entry->name);
    if (!named)
        return named.error();
    const Result<FileStatus> opened = files.status(fd);
    if (!opened)
        return opened.error();
    if (named->device != opened->device || named->inode != opened->inode)
        return ReadError::keptChanging;
    return {};
}

Result<std::string> SyncClient::hashFileAt(const std::filesystem::path& file, std::int64_t mtime,
                                           const FileSystem& files) {
    const Result<Fd> opened = SafeFs::openRegularFile(files, file);
    if (!opened)
        return opened.error();
    const Result<FileStamp> before = stampOf(files, opened->get());
    if (!before)
        return before.error();
    if (FileTime::nanoseconds(before->modified) != mtime)
        return ReadError::keptChanging;
    constexpr std::size_t bufferSize = 1 << 20;
    const auto buffer = std::make_unique<char[]>(bufferSize);
    Sha256 digest;
    for (;;) {
        const Result<std::size_t> count = files.read(opened->get(), std::span(buffer.get(), bufferSize));
        if (!count)
            return count.error();
        if (*count == 0)
            break;
        digest.update(std::string_view(buffer.get(), *count));
    }
    const Result<FileStamp> after = stampOf(files, opened->get());
    if (!after)
        return after.error();
    if (!(*after == *before))
        return ReadError::keptChanging;
    return digest.finish();
}

// One attempt of a stable read. The file is opened once through the safe walk, and its stamps
// before and after the settle pause and after the read, the read itself and the time all come
// from that one descriptor: a folder swapped for a link meanwhile cannot redirect any of them.
asio::awaitable<Result<SyncClient::StableFile>> SyncClient::readIfSettled(Fd root, const std::string& rel,
                                                                          TaskControl& task) const {
    const auto opened = openBeneath(files(), root.get(), rel);
    if (!opened)
        co_return opened.error();
    const int fd = opened->get();
    const auto before = stampOf(files(), fd);
    if (!before)
        co_return before.error();
    if (runtime_.beforeSettlePause)
        runtime_.beforeSettlePause(rel);
    if (!co_await task.sleep(runtime_.timing.stableReadSettle))
        co_return std::make_error_code(std::errc::operation_canceled);
    const auto settled = stampOf(files(), fd);
    if (!settled)
        co_return settled.error();
    if (!(*settled == *before))
        co_return ReadError::keptChanging;
    auto content = readAll(files(), fd);
    if (!content)
        co_return content.error();
    const auto after = stampOf(files(), fd);
    if (!after)
        co_return after.error();
    if (!(*after == *before))
        co_return ReadError::keptChanging;
    if (const std::error_code moved = stillAtItsName(files(), root.get(), rel, fd))
        co_return moved;
    co_return StableFile{std::move(content.value()), FileTime::nanoseconds(after->modified)};
}

asio::awaitable<Result<SyncClient::SettledFile>> SyncClient::openIfSettled(Fd root, const std::string& rel,
                                                                           bool withHash, TaskControl& task) const {
    auto opened = openBeneath(files(), root.get(), rel);
    if (!opened)
        co_return opened.error();
    const auto before = stampOf(files(), opened->get());
    if (!before)
        co_return before.error();
    if (runtime_.beforeSettlePause)
        runtime_.beforeSettlePause(rel);
    if (!co_await task.sleep(runtime_.timing.stableReadSettle))
        co_return std::make_error_code(std::errc::operation_canceled);
    const auto settled = stampOf(files(), opened->get());
    if (!settled)
        co_return settled.error();
    if (!(*settled == *before))
        co_return ReadError::keptChanging;
    SettledFile file{std::move(root), std::move(opened.value()), *before, FileTime::nanoseconds(before->modified), {}};
    if (!withHash)
        co_return file;

    // A pass of its own, so that the content can be compared before any of it is sent; the send
    // reads it again through a second descriptor on the same file.
    constexpr std::size_t bufferSize = 1 << 20;
    const auto buffer = std::make_unique<char[]>(bufferSize);
    Sha256 digest;
    for (;;) {
        if (task.isCancelled())
            co_return std::make_error_code(std::errc::operation_canceled);
        const Result<std::size_t> count = files().read(file.file.get(), std::span(buffer.get(), bufferSize));
        if (!count)
            co_return count.error();
        if (*count == 0)
            break;
        digest.update(std::string_view(buffer.get(), *count));
    }
    const auto after = stampOf(files(), file.file.get());
    if (!after)
        co_return after.error();
    if (!(*after == *before))
        co_return ReadError::keptChanging;
    if (const std::error_code moved = stillAtItsName(files(), file.root.get(), rel, file.file.get()))
        co_return moved;
    auto again = openBeneath(files(), file.root.get(), rel);
    if (!again)
        co_return again.error();
    const Result<FileStatus> first = files().status(file.file.get());
    const Result<FileStatus> second = files().status(again->get());
    if (!first || !second)
        co_return first ? second.error() : first.error();
    if (first->device != second->device || first->inode != second->inode ||
        !(FileStamp{second->size, second->modified} == *before))
        co_return ReadError::keptChanging;
    file.file = std::move(again.value());
    file.hash = digest.finish();
    co_return file;
}

asio::awaitable<Result<SyncClient::SettledFile>> SyncClient::openSettledFile(const std::string& rel, bool withHash,
                                                                             TaskControl& task) const {
    co_return co_await untilSettled(files(), syncRoot(), runtime_.timing, task,
                                    [&](Fd root) { return openIfSettled(std::move(root), rel, withHash, task); });
}

const std::error_category& readErrorCategory() {
    static const ReadErrorCategory category;
    return category;
}

std::string SyncClient::sha256Hex(std::string_view bytes) { return Sha256::of(bytes); }

ContentHashes SyncClient::buildContentHashCache(const Manifest& manifest, HashSources sources) const {
    struct Job {
        const std::string* relative;
        std::optional<FileHasher::Hashed> hashed;
    };
    const Result<Fd> root = SafeFs::openRoot(files(), syncRoot());
    if (!root)
        return {};
    activity.update([](SyncProgress& progress) {
        progress.isIndexing = true;
        progress.filesIndexed = 0;
    });
    std::vector<Job> jobs;
    jobs.reserve(manifest.size());
    for (const auto& [relative, modified] : manifest) {
        Job job{&relative, std::nullopt};
        // A file the cache knows in the state the listing saw is not opened at all.
        if (sources.cache && sources.listedStamps) {
            const auto listed = sources.listedStamps->find(relative);
            if (listed != sources.listedStamps->end())
                if (auto known = sources.cache->find(relative, listed->second))
                    job.hashed = FileHasher::Hashed{std::move(*known), listed->second};
        }
        jobs.push_back(std::move(job));
    }

    // Hashing runs at SHA instruction speed, so reading and hashing on every core is what keeps
    // a start over a large folder short.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        FileHasher hasher(files(), sources.cache, sources.task);
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
            if (!jobs[i].hashed)
                jobs[i].hashed = hasher.hash(root->get(), *jobs[i].relative);
            activity.update([](SyncProgress& progress) { ++progress.filesIndexed; });
        }
    };
    const std::size_t threads =
        std::min<std::size_t>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u), jobs.size());
    {
        std::vector<std::jthread> helpers;
        for (std::size_t i = 1; i < threads; ++i)
            helpers.emplace_back(work);
        work();
    }

    activity.update([](SyncProgress& progress) { progress.isIndexing = false; });

    ContentHashes hashes;
    hashes.reserve(jobs.size());
    std::vector<HashCache::Record> kept;
    for (auto& job : jobs) {
        if (!job.hashed)
            continue;
        if (sources.cache && job.hashed->keep)
            kept.push_back({*job.relative, *job.hashed->keep, job.hashed->hash});
        hashes.emplace(*job.relative, std::move(job.hashed->hash));
    }
    // A cut-short reading knows too little to say which entries are for files gone.
    if (sources.cache && !(sources.task && sources.task->isCancelled()))
        sources.cache->replaceAll(kept);
    return hashes;
}

// Reads the file only once its size and time have held still across a settle pause and across the
// read itself; tries again after a pause, and after the last attempt gives that attempt's error.
// Cancelling the task ends a pause at once: the attempt fails, and the read gives up with
// operation_canceled instead of trying again.
asio::awaitable<Result<SyncClient::StableFile>> SyncClient::readStableFile(const std::string& rel,
                                                                           TaskControl& task) const {
    co_return co_await untilSettled(files(), syncRoot(), runtime_.timing, task,
                                    [&](Fd root) { return readIfSettled(std::move(root), rel, task); });
}

}  // namespace zarnith
