// SPDX-License-Identifier: Apache-2.0
#include "server/UnnamedFile.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "protocol/SystemError.h"

namespace zarnith::server {

// O_TMPFILE: the file exists only through its descriptor until linkat() names it.
Result<std::unique_ptr<UnnamedFile>> UnnamedFile::create(const std::filesystem::path& folder) {
    // O_TMPFILE takes a folder, not a file name, and the file lands on that folder's file system.
    // Mode 0600 applies once the file is linked, and O_CLOEXEC keeps the descriptor out of
    // programs the server starts.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return systemError();
    return std::unique_ptr<UnnamedFile>(new UnnamedFile(fd));
}

UnnamedFile::~UnnamedFile() { ::close(fd_); }

std::error_code UnnamedFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        // pwrite at size_ rather than write, so a readAt in between cannot move where the next
        // append lands. A short write leaves the rest of bytes for the next turn of the loop.
        const ssize_t written = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return systemError();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        size_ += static_cast<std::uint64_t>(written);
    }
    return {};
}

Result<std::size_t> UnnamedFile::readAt(std::uint64_t offset, std::span<char> into) const {
    std::size_t filled = 0;
    while (filled < into.size()) {
        const ssize_t got =
            ::pread(fd_, into.data() + filled, into.size() - filled, static_cast<off_t>(offset + filled));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return systemError();
        }
        // Zero bytes means end of file, so the count returned is then smaller than into: a
        // 100-byte file read from offset 90 into 64 chars returns 10.
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

// Through /proc, as linkat() with AT_EMPTY_PATH needs a privilege the server does not have.
std::error_code UnnamedFile::linkAs(const std::filesystem::path& name) const {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    // AT_SYMLINK_FOLLOW makes linkat link the file the /proc entry points to, not the entry
    // itself. An existing name makes linkat fail rather than replace it.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return systemError();
    return {};
}

}  // namespace zarnith::server
