// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "protocol/Result.h"

namespace zarnith {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }

private:
    int fd_ = -1;
};

enum class EntryType { unknown, file, folder, link, other };

// What the engine reads of an item's status.
struct FileStatus {
    EntryType type = EntryType::unknown;
    unsigned permissions = 0;  // the mode's low twelve bits
    std::int64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    struct timespec modified {};
    struct timespec changed {};

    bool isFile() const { return type == EntryType::file; }
    bool isFolder() const { return type == EntryType::folder; }
};

// One name in a folder listing. The type is what the listing said, unknown where it says nothing.
struct FolderEntry {
    std::string name;
    EntryType type = EntryType::unknown;
};

// Which folder stands at a path. A folder made again may get the inode number of the one deleted;
// its birth time, where the file system keeps one, differs.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t bornSeconds = 0;
    std::uint32_t bornNanoseconds = 0;
    bool operator==(const FolderIdentity&) const = default;
};

// The file operations the engine does, each one step on the platform's terms. Everything
// that makes them safe below the sync folder (one name at a time, no link followed, any Unicode
// spelling of a name) is built on these in SafeFs, once for every platform. `directory` is a
// descriptor from one of the open calls here; names are single, plain names. Errors are
// std::system_category codes; an interrupted call is repeated, not reported.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // --- Folders ---
    // The folder at `folder`, reached through links if need be, for looking things up in.
    virtual Result<Fd> openFolder(const std::filesystem::path& folder) const = 0;
    // The folder `name` in `directory`, never following a link there (ELOOP or ENOTDIR for one).
    virtual Result<Fd> openChildFolder(int directory, const std::string& name) const = 0;
    // The folder at `relative` ("a/b/", or empty for `root` itself) below `root`, following no link
    // anywhere on the way, for listing.
    virtual Result<Fd> openFolderBelow(int root, const std::string& relative) const = 0;
    // The entries of the folder, "." and ".." left out.
    virtual Result<std::vector<FolderEntry>> list(int directory) const = 0;
    virtual std::error_code makeFolder(int directory, const std::string& name, unsigned permissions) const = 0;
    // Which folder stands at `folder`, links followed; ENOTDIR for anything but a folder.
    virtual Result<FolderIdentity> identify(const std::filesystem::path& folder) const = 0;
    // Whether the folder at `folder` can be opened for listing.
    virtual std::error_code checkListable(const std::filesystem::path& folder) const = 0;

    // --- Status: an item itself, never what a link at it leads to ---
    virtual Result<FileStatus> status(int directory, const std::string& name) const = 0;
    virtual Result<FileStatus> status(int fd) const = 0;
    virtual Result<FileStatus> status(const std::filesystem::path& item) const = 0;

    // --- Reading ---
    // Opens `name` for reading without following a link and without waiting on a pipe.
    virtual Result<Fd> openForReading(int directory, const std::string& name) const = 0;
    // Up to `into.size()` bytes; 0 at the end.
    virtual Result<std::size_t> read(int fd, std::span<char> into) const = 0;

    // --- Writing ---
    // Creates or empties the file `name` for writing; a link there is refused, not written through.
    virtual Result<Fd> createFile(int directory, const std::string& name, unsigned permissions) const = 0;
    // All of `bytes`, or the error that stopped the write.
    virtual std::error_code write(int fd, std::string_view bytes) const = 0;
    virtual std::error_code setModified(int fd, const struct timespec& modified) const = 0;
    // Waits until what was written is on the disk.
    virtual std::error_code flush(int fd) const = 0;
    // Within one file system; the folders may differ.
    virtual std::error_code rename(int fromDirectory, const std::string& from, int toDirectory,
                                   const std::string& to) const = 0;
    virtual std::error_code removeFile(int directory, const std::string& name) const = 0;
    virtual std::error_code removeFolder(int directory, const std::string& name) const = 0;
    virtual std::error_code setPermissions(int directory, const std::string& name, unsigned permissions) const = 0;
};

// The file operations of the platform this program runs on.
const FileSystem& platformFileSystem();
// Plain POSIX, which every Unix-like platform offers: the back-end of a platform that has no
// calls of its own to do better, and tested on every platform for that reason.
const FileSystem& posixFileSystem();

}  // namespace zarnith
