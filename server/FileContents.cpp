// SPDX-License-Identifier: Apache-2.0
#include "server/FileContents.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/SystemError.h"
#include "server/ChangeCheck.h"
#include "server/UnnamedFile.h"

namespace zarnith::server {
namespace {

namespace fs = std::filesystem;

// Owns one file descriptor and closes it on destruction; -1 means none.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Swaps, so the descriptor held before goes to other and is closed when other is destroyed.
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    // Gives up ownership; the caller must close what it returns.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Created with mode 0700. An existing entry is accepted only if it is a directory, so a plain file
// named "tmp" gives not_a_directory.
std::error_code makeFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) != 0)
            return systemError();
        return S_ISDIR(status.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
    }
    return systemError();
}

// The first two characters of the hash. For "ab12…" this is "ab", the folder made by
// shardName(0xab).
std::string shardOf(std::string_view hash) { return std::string(hash.substr(0, 2)); }

// Two lowercase hex digits: 0 gives "00", 255 gives "ff". The buffer holds the two digits and the
// terminator.
std::string shardName(int shard) {
    char name[3];
    std::snprintf(name, sizeof name, "%02x", shard);
    return name;
}

class FileReader final : public ContentReader {
public:
    FileReader(Descriptor file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
    std::uint64_t size() const override { return size_; }
    std::error_code next(std::string& piece) override {
        // Takes a full piece or what remains, and an empty piece once all is read. A size of
        // 1,000,000 gives 393,216, 393,216, 213,568 and then 0.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, size_ - read_));
        piece.resize(take);
        std::size_t filled = 0;
        while (filled < take) {
            const ssize_t got = ::read(file_.get(), piece.data() + filled, take - filled);
            // A read cut short by a signal is retried.
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return systemError();
            // The file ended before the size found at open, so the content counts as missing.
            if (got == 0)
                return StoreError::contentMissing;
            filled += static_cast<std::size_t>(got);
        }
        read_ += take;
        return {};
    }

private:
    // A whole number of base64 groups, so that a piece encodes without a remainder.
    static constexpr std::size_t pieceSize = 3 * 128 * 1024;
    Descriptor file_;
    std::uint64_t size_;
    std::uint64_t read_ = 0;
};

}  // namespace

// Takes ownership of folderFd, which the destructor closes.
FileContents::FileContents(fs::path folder, int folderFd, ContentDisk& disk)
    : folder_(std::move(folder)), temporary_(folder_ / "tmp"), folderFd_(folderFd), disk_(disk) {}

FileContents::~FileContents() { ::close(folderFd_); }

// The folder, tmp and all 256 shard folders are created before the folder is opened, and the first
// failure stops the rest.
Result<std::unique_ptr<FileContents>> FileContents::open(const fs::path& folder, ContentDisk& disk) {
    std::error_code error;
    if ((error = makeFolder(folder)) || (error = makeFolder(folder / "tmp")))
        return error;
    for (int shard = 0; shard < 256; ++shard) {
        if ((error = makeFolder(folder / shardName(shard))))
            return error;
    }
    Descriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() < 0)
        return systemError();
    // Ownership passes to the new object. On any earlier return, Descriptor closes the file
    // itself.
    return std::unique_ptr<FileContents>(new FileContents(folder, folderFd.release(), disk));
}

fs::path FileContents::pathOf(std::string_view hash) const { return folder_ / shardOf(hash) / std::string(hash); }

// The staged file is made unnamed in tmp, so it appears under a hash only when linked.
Result<std::unique_ptr<StagedContent>> FileContents::stage() {
    auto file = UnnamedFile::create(temporary_);
    if (!file)
        return file.error();
    return std::unique_ptr<StagedContent>(std::move(*file));
}

// A staged file takes precedence over bytes. A change with neither gives contentMissing.
std::error_code FileContents::adopt(const Change& change) {
    if (change.staged)
        return link(change.entry.hash, *change.staged);
    if (change.bytes)
        return write(change.entry.hash, *change.bytes);
    return StoreError::contentMissing;
}

// Written under a unique temporary name, closed, then renamed over the hash's path, so the final
// name only ever holds a complete file.
std::error_code FileContents::write(const std::string& hash, std::string_view bytes) {
    std::string temporaryName = (temporary_ / (hash + ".XXXXXX")).string();
    const Result<int> file = disk_.createTemporary(temporaryName);
    if (!file)
        return file.error();
    std::error_code error = disk_.write(*file, bytes);
    // A close error is reported only when the write itself succeeded.
    if (const std::error_code closed = disk_.close(*file); !error)
        error = closed;
    if (!error)
        error = disk_.rename(temporaryName, pathOf(hash));
    if (error)
        (void)disk_.remove(temporaryName);  // best effort: the next collection takes what is left
    return error;
}

// Through a temporary name, so that a leftover of the same name is replaced whole.
std::error_code FileContents::link(const std::string& hash, const StagedContent& content) {
    // Only this store's stage() makes what it can link.
    const auto* staged = dynamic_cast<const UnnamedFile*>(&content);
    if (!staged)
        return StoreError::badChange;
    // Shared by all calls. Together with the process id, it keeps temporary names distinct.
    static std::atomic<std::uint64_t> counter{0};
    const fs::path temporaryName =
        temporary_ / (hash + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)));
    // The staged file is linked under the temporary name, then renamed over the final path. A
    // failed link leaves nothing to remove.
    std::error_code error = disk_.link(*staged, temporaryName);
    if (!error && (error = disk_.rename(temporaryName, pathOf(hash))))
        (void)disk_.remove(temporaryName);  // best effort, as above
    return error;
}

// Syncs through the descriptor of the content folder.
std::error_code FileContents::makeDurable() { return disk_.syncAll(folderFd_); }

// Errors are ignored.
void FileContents::drop(const std::string& hash) { (void)disk_.remove(pathOf(hash)); }

Result<std::unique_ptr<ContentReader>> FileContents::read(const std::string& hash) {
    // Only names of the form this store gives are opened.
    if (!ChangeCheck::isSha256Hex(hash))
        return StoreError::badHash;
    Descriptor file(::open(pathOf(hash).c_str(), O_RDONLY | O_CLOEXEC));
    // A missing file is reported as contentMissing, and any other open failure as the system
    // error.
    if (file.get() < 0)
        return errno == ENOENT ? make_error_code(StoreError::contentMissing) : systemError();
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return systemError();
    // The reader keeps the size found here and reads no further than it.
    return std::unique_ptr<ContentReader>(new FileReader(std::move(file), static_cast<std::uint64_t>(status.st_size)));
}

std::error_code FileContents::collectUnnamed(const std::function<Result<bool>(const std::string& hash)>& named) {
    // Every name listed in tmp is removed first, and the first failure stops collection.
    const auto temporaries = disk_.list(temporary_);
    if (!temporaries)
        return temporaries.error();
    for (const std::string& name : *temporaries) {
        if (const std::error_code error = disk_.remove(temporary_ / name))
            return error;
    }
    for (int shard = 0; shard < 256; ++shard) {
        const std::string shardFolder = shardName(shard);
        const auto hashes = disk_.list(folder_ / shardFolder);
        if (!hashes)
            return hashes.error();
        for (const std::string& hash : *hashes) {
            // Only names this store gives are its to remove.
            if (!ChangeCheck::isSha256Hex(hash) || shardOf(hash) != shardFolder)
                continue;
            // Asks whether the store still names this hash. An error stops collection; only a
            // false answer removes the file.
            const Result<bool> stored = named(hash);
            if (!stored)
                return stored.error();
            if (!*stored) {
                if (const std::error_code error = disk_.remove(folder_ / shardFolder / hash))
                    return error;
            }
        }
    }
    return {};
}

}  // namespace zarnith::server
