#include "sync/SyncClient.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/PathUtil.h"
#include "sync/ReadError.h"
#include "protocol/Sha256.h"

namespace zarnith {
namespace {

class ReadErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "zarnith.ReadError"; }
    std::string message(int code) const override {
        switch (static_cast<ReadError>(code)) {
        case ReadError::keptChanging:
            return "The file kept changing while it was being read.";
        case ReadError::notRegularFile:
            return "The item is not a regular file.";
        }
        return "Unknown read error " + std::to_string(code) + ".";
    }
};

std::error_code lastSystemError() { return {errno, std::system_category()}; }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens a regular file for reading. A link is not followed and a pipe is refused before anything
// waits on it, so a name that was swapped for either never blocks or reads somewhere else.
Result<int> openRegularFile(const std::filesystem::path& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return lastSystemError();
    struct stat status;
    std::error_code error;
    if (fstat(fd, &status) != 0)
        error = lastSystemError();
    else if (!S_ISREG(status.st_mode))
        error = ReadError::notRegularFile;
    if (error) {
        close(fd);
        return error;
    }
    return fd;
}

// One worker of the start-up hashing: takes paths from the shared counter until none are left,
// streaming each file through the digest in large reads.
class FileHasher {
public:
    FileHasher() : buffer(std::make_unique<char[]>(bufferSize)) {}

    std::optional<std::string> hash(const std::filesystem::path& file) {
        auto opened = openRegularFile(file);
        if (!opened)
            return std::nullopt;
        const Descriptor fd(*opened);
        for (;;) {
            const ssize_t count = read(fd.get(), buffer.get(), bufferSize);
            if (count == 0)
                break;
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                digest.finish();
                return std::nullopt;
            }
            digest.update(std::string_view(buffer.get(), static_cast<std::size_t>(count)));
        }
        return digest.finish();
    }

private:
    static constexpr std::size_t bufferSize = 1 << 20;
    Sha256 digest;
    std::unique_ptr<char[]> buffer;
};

// What decides whether a file held still: compared exactly, to the nanosecond.
struct FileStamp {
    off_t size = 0;
    struct timespec modified {};

    bool operator==(const FileStamp& other) const {
        return size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

Result<FileStamp> stampOf(const std::filesystem::path& file) {
    struct stat status;
    if (lstat(file.c_str(), &status) != 0)
        return lastSystemError();
    return FileStamp{status.st_size, status.st_mtim};
}

// One attempt of a stable read: the stamp before and after a settle pause, the content, and the
// stamp once more, all of which must agree.
asio::awaitable<Result<FileContent>> readIfSettled(const std::filesystem::path& file, TaskControl& task,
                                                   Duration settle) {
    const auto before = stampOf(file);
    if (!before)
        co_return before.error();
    if (!co_await task.sleep(settle))
        co_return std::make_error_code(std::errc::operation_canceled);
    const auto settled = stampOf(file);
    if (!settled)
        co_return settled.error();
    if (!(*settled == *before))
        co_return ReadError::keptChanging;
    auto content = SyncClient::readWholeFile(file);
    if (!content)
        co_return content.error();
    const auto after = stampOf(file);
    if (!after)
        co_return after.error();
    if (!(*after == *before))
        co_return ReadError::keptChanging;
    co_return std::move(content);
}

}  // namespace

// Reads in pieces and hashes each piece while it is still in the cache, so that a large file
// crosses memory once for both.
Result<FileContent> SyncClient::readWholeFile(const std::filesystem::path& file) {
    constexpr std::size_t pieceSize = 1 << 20;
    auto opened = openRegularFile(file);
    if (!opened)
        return opened.error();
    const Descriptor fd(*opened);
    struct stat status;
    if (fstat(fd.get(), &status) != 0)
        return lastSystemError();
    Sha256 digest;
    std::string bytes;
    // One byte more than the size, so that a file that has not grown is done after one read and
    // the read that finds its end.
    bytes.resize(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size())
            bytes.resize(bytes.size() * 2);
        const ssize_t count = read(fd.get(), bytes.data() + filled, std::min(bytes.size() - filled, pieceSize));
        if (count == 0)
            break;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return lastSystemError();
        }
        digest.update(std::string_view(bytes.data() + filled, static_cast<std::size_t>(count)));
        filled += static_cast<std::size_t>(count);
    }
    bytes.resize(filled);
    return FileContent{std::move(bytes), digest.finish()};
}


const std::error_category& readErrorCategory() {
    static const ReadErrorCategory category;
    return category;
}

std::string SyncClient::sha256Hex(std::string_view bytes) {
    return Sha256::of(bytes);
}

ContentHashes SyncClient::buildContentHashCache(const Manifest& manifest) const {
    struct Job {
        const std::string* relative;
        std::filesystem::path file;
        std::optional<std::string> hash;
    };
    std::vector<Job> jobs;
    jobs.reserve(manifest.size());
    const std::filesystem::path root = syncRoot();
    for (const auto& [relative, modified] : manifest) {
        auto file = PathUtil::safeFileURL(root, relative);
        if (file)
            jobs.push_back(Job{&relative, std::move(file).value(), std::nullopt});
    }

    // Hashing runs at SHA instruction speed, so reading and hashing on every core is what keeps
    // a start over a large folder short.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        FileHasher hasher;
        for (std::size_t i = next++; i < jobs.size(); i = next++)
            jobs[i].hash = hasher.hash(jobs[i].file);
    };
    const std::size_t threads = std::min<std::size_t>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u), jobs.size());
    {
        std::vector<std::jthread> helpers;
        for (std::size_t i = 1; i < threads; ++i)
            helpers.emplace_back(work);
        work();
    }

    ContentHashes hashes;
    hashes.reserve(jobs.size());
    for (auto& job : jobs)
        if (job.hash)
            hashes.emplace(*job.relative, std::move(*job.hash));
    return hashes;
}

// Reads the file only once its size and time have held still across a settle pause and across the
// read itself; tries again after a pause, and after the last attempt gives that attempt's error.
// Cancelling the task ends a pause at once: the attempt fails, and the read gives up with
// operation_canceled instead of trying again.
asio::awaitable<Result<FileContent>> SyncClient::readStableFile(const std::filesystem::path& url,
                                                                            TaskControl& task) const {
    const SyncTiming& timing = runtime_.timing;
    std::error_code lastError = make_error_code(ReadError::keptChanging);
    for (int attempt = 0; attempt < std::max(1, timing.stableReadAttempts); ++attempt) {
        auto content = co_await readIfSettled(url, task, timing.stableReadSettle);
        if (content)
            co_return std::move(content);
        lastError = content.error();
        if (!co_await task.sleep(timing.stableReadRetry))
            co_return std::make_error_code(std::errc::operation_canceled);
    }
    co_return lastError;
}

}  // namespace zarnith
