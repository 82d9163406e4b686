// SPDX-License-Identifier: Apache-2.0
#include "sync/FileSystem_posix.h"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarnith {
namespace {

// Maps a status mode to the engine's types; sockets, pipes and device files all become other.
EntryType typeOf(mode_t mode) {
    if (S_ISREG(mode))
        return EntryType::file;
    if (S_ISDIR(mode))
        return EntryType::folder;
    if (S_ISLNK(mode))
        return EntryType::link;
    return EntryType::other;
}

// Where the platform keeps the nanoseconds of a status's times.
#if defined(__APPLE__)
const struct timespec& modifiedOf(const struct stat& status) { return status.st_mtimespec; }
const struct timespec& changedOf(const struct stat& status) { return status.st_ctimespec; }
#else
const struct timespec& modifiedOf(const struct stat& status) { return status.st_mtim; }
const struct timespec& changedOf(const struct stat& status) { return status.st_ctim; }
#endif

// Copies one stat result into the engine's form. The low twelve bits keep the set-user, set-group
// and sticky bits with the read, write and run bits: a mode of 0100644 gives type file and
// permissions 0644.
FileStatus statusFrom(const struct stat& status) {
    FileStatus result;
    result.type = typeOf(status.st_mode);
    result.permissions = static_cast<unsigned>(status.st_mode & 07777);
    result.size = static_cast<std::int64_t>(status.st_size);
    result.device = static_cast<std::uint64_t>(status.st_dev);
    result.inode = static_cast<std::uint64_t>(status.st_ino);
    result.modified = modifiedOf(status);
    result.changed = changedOf(status);
    return result;
}

// Takes the type from the listing alone, without a status call. Where the headers lack DT_UNKNOWN,
// and wherever a file system reports DT_UNKNOWN, the entry comes back unknown and the caller must
// ask status.
EntryType typeOf(const dirent& entry) {
#if defined(DT_UNKNOWN)
    switch (entry.d_type) {
    case DT_REG: return EntryType::file;
    case DT_DIR: return EntryType::folder;
    case DT_LNK: return EntryType::link;
    case DT_UNKNOWN: return EntryType::unknown;
    default: return EntryType::other;
    }
#else
    (void)entry;
    return EntryType::unknown;
#endif
}

// Folders are opened for reading: plain POSIX has no descriptor that only looks things up.
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

Fd::~Fd() {
    if (fd_ >= 0)
        ::close(fd_);
}

// The self check keeps moving an Fd onto itself from closing the descriptor it still holds.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Must run straight after the failing call, before anything else can change errno.
std::error_code PosixFileSystem::lastError() { return {errno, std::system_category()}; }

Result<Fd> PosixFileSystem::opened(int fd) {
    if (fd < 0)
        return lastError();
    return Fd(fd);
}

Result<Fd> PosixFileSystem::openFolder(const std::filesystem::path& folder) const {
    return opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Result<Fd> PosixFileSystem::openChildFolder(int directory, const std::string& name) const {
    return opened(::openat(directory, name.c_str(), folderFlags));
}

// Reopens `root`, then walks one name at a time with O_NOFOLLOW, so a link at any step fails with
// ELOOP or ENOTDIR. Empty names are passed over: "a//b/" opens a, skips the empty name, opens b
// and stops when start reaches 5. The first failure ends the loop and is returned; each replaced
// Fd closes the folder before it. An empty `relative` gives `root` itself.
Result<Fd> PosixFileSystem::openFolderBelow(int root, const std::string& relative) const {
    Result<Fd> current = opened(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::size_t start = 0;
    while (current && start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        if (end > start)
            current = opened(::openat(current->get(), relative.substr(start, end - start).c_str(), folderFlags));
        start = end + 1;
    }
    return current;
}

Result<std::vector<FolderEntry>> PosixFileSystem::list(int directory) const {
    // Opened anew, so that the listing starts at the beginning whatever was read of `directory`.
    const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    // On success the listing owns the descriptor and closedir closes it; only when fdopendir fails
    // is it closed here.
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        const std::error_code error = lastError();
        ::close(fd);
        return error;
    }
    std::vector<FolderEntry> entries;
    std::error_code error;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        const dirent* item = ::readdir(listing);
        if (!item) {
            if (errno != 0)
                error = lastError();
            break;
        }
        const std::string_view name = item->d_name;
        if (name != "." && name != "..")
            entries.push_back(FolderEntry{std::string(name), typeOf(*item)});
    }
    ::closedir(listing);
    // Entries gathered before a read error are dropped, never returned as a partial listing.
    if (error)
        return error;
    return entries;
}

std::error_code PosixFileSystem::makeFolder(int directory, const std::string& name, unsigned permissions) const {
    return ::mkdirat(directory, name.c_str(), static_cast<mode_t>(permissions)) == 0 ? std::error_code() : lastError();
}

// stat follows links, as the interface asks. Plain POSIX gives no birth time, so both birth fields
// stay zero and only device and inode tell folders apart.
Result<FolderIdentity> PosixFileSystem::identify(const std::filesystem::path& folder) const {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0)
        return lastError();
    if (!S_ISDIR(status.st_mode))
        return std::error_code(ENOTDIR, std::system_category());
    return FolderIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino), 0, 0};
}

std::error_code PosixFileSystem::checkListable(const std::filesystem::path& folder) const {
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return lastError();
    ::closedir(listing);
    return {};
}

// AT_SYMLINK_NOFOLLOW makes a link report its own status, type link, not its target's.
Result<FileStatus> PosixFileSystem::status(int directory, const std::string& name) const {
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return lastError();
    return statusFrom(status);
}

Result<FileStatus> PosixFileSystem::status(int fd) const {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return lastError();
    return statusFrom(status);
}

Result<FileStatus> PosixFileSystem::status(const std::filesystem::path& item) const {
    struct stat status {};
    if (::lstat(item.c_str(), &status) != 0)
        return lastError();
    return statusFrom(status);
}

// O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; O_NOFOLLOW makes a
// link there fail with ELOOP.
Result<Fd> PosixFileSystem::openForReading(int directory, const std::string& name) const {
    return opened(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// A short count is returned as it is; the caller asks again for the rest, and 0 means the end.
Result<std::size_t> PosixFileSystem::read(int fd, std::span<char> into) const {
    for (;;) {
        const ssize_t count = ::read(fd, into.data(), into.size());
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (errno != EINTR)
            return lastError();
    }
}

// O_TRUNC empties a file already there; `permissions`, less the umask, apply only to a file this
// call creates.
Result<Fd> PosixFileSystem::createFile(int directory, const std::string& name, unsigned permissions) const {
    return opened(::openat(directory, name.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                           static_cast<mode_t>(permissions)));
}

// write may take fewer bytes than offered: with 10 bytes and a first write of 4, the loop goes on
// with the last 6 until none are left.
std::error_code PosixFileSystem::write(int fd, std::string_view bytes) const {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return lastError();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// UTIME_OMIT in the first slot leaves the access time alone; only the modification time is set, to
// the nanosecond.
std::error_code PosixFileSystem::setModified(int fd, const struct timespec& modified) const {
    const struct timespec times[2] = {{0, UTIME_OMIT}, modified};
    return ::futimens(fd, times) == 0 ? std::error_code() : lastError();
}

std::error_code PosixFileSystem::flush(int fd) const { return ::fsync(fd) == 0 ? std::error_code() : lastError(); }

// renameat replaces an item already at `to` in one step; across file systems it fails with EXDEV.
std::error_code PosixFileSystem::rename(int fromDirectory, const std::string& from, int toDirectory,
                                        const std::string& to) const {
    return ::renameat(fromDirectory, from.c_str(), toDirectory, to.c_str()) == 0 ? std::error_code() : lastError();
}

std::error_code PosixFileSystem::removeFile(int directory, const std::string& name) const {
    return ::unlinkat(directory, name.c_str(), 0) == 0 ? std::error_code() : lastError();
}

std::error_code PosixFileSystem::removeFolder(int directory, const std::string& name) const {
    return ::unlinkat(directory, name.c_str(), AT_REMOVEDIR) == 0 ? std::error_code() : lastError();
}

std::error_code PosixFileSystem::setPermissions(int directory, const std::string& name, unsigned permissions) const {
    return ::fchmodat(directory, name.c_str(), static_cast<mode_t>(permissions), 0) == 0 ? std::error_code()
                                                                                         : lastError();
}

// The static is built once, on the first call, even when threads race to it.
const FileSystem& posixFileSystem() {
    static const PosixFileSystem files;
    return files;
}

#if !defined(__linux__)
const FileSystem& platformFileSystem() { return posixFileSystem(); }
#endif

}  // namespace zarnith
