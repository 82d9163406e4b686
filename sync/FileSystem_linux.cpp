// SPDX-License-Identifier: Apache-2.0
#include "sync/FileSystem_posix.h"

#include <cerrno>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace zarnith {
namespace {

// Linux does better than plain POSIX in three places: folders opened only to look things up in
// need no read permission (O_PATH), a path below a folder is opened in one call that refuses every
// link on the way (openat2), and a folder's birth time tells a folder made again from the old one.
class LinuxFileSystem final : public PosixFileSystem {
public:
    Result<Fd> openFolder(const std::filesystem::path& folder) const override {
        return opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }

    Result<Fd> openChildFolder(int directory, const std::string& name) const override {
        return opened(::openat(directory, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }

    Result<Fd> openFolderBelow(int root, const std::string& relative) const override {
        if (relative.empty())
            return opened(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
        const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
        // Kernels before 5.6 lack the call: one name at a time does the same.
        if (fd < 0 && errno == ENOSYS)
            return PosixFileSystem::openFolderBelow(root, relative);
        return opened(static_cast<int>(fd));
    }

    Result<FolderIdentity> identify(const std::filesystem::path& folder) const override {
        struct statx info {};
        if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_TYPE | STATX_INO | STATX_BTIME, &info) != 0)
            return lastError();
        if (!S_ISDIR(info.stx_mode))
            return std::error_code(ENOTDIR, std::system_category());
        FolderIdentity identity{makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino, 0, 0};
        // File systems without birth times leave the device and inode to tell folders apart.
        if (info.stx_mask & STATX_BTIME) {
            identity.bornSeconds = info.stx_btime.tv_sec;
            identity.bornNanoseconds = info.stx_btime.tv_nsec;
        }
        return identity;
    }
};

}  // namespace

const FileSystem& platformFileSystem() {
    static const LinuxFileSystem files;
    return files;
}

}  // namespace zarnith
