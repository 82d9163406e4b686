// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "sync/FileSystem.h"

namespace zarnith {

// The file operations in plain POSIX: folders opened one name at a time with O_NOFOLLOW, status
// from fstatat, no birth times. A platform with better calls derives from it and replaces what it
// does better.
class PosixFileSystem : public FileSystem {
public:
    Result<Fd> openFolder(const std::filesystem::path& folder) const override;
    Result<Fd> openChildFolder(int directory, const std::string& name) const override;
    Result<Fd> openFolderBelow(int root, const std::string& relative) const override;
    Result<std::vector<FolderEntry>> list(int directory) const override;
    std::error_code makeFolder(int directory, const std::string& name, unsigned permissions) const override;
    Result<FolderIdentity> identify(const std::filesystem::path& folder) const override;
    std::error_code checkListable(const std::filesystem::path& folder) const override;

    Result<FileStatus> status(int directory, const std::string& name) const override;
    Result<FileStatus> status(int fd) const override;
    Result<FileStatus> status(const std::filesystem::path& item) const override;

    Result<Fd> openForReading(int directory, const std::string& name) const override;
    Result<std::size_t> read(int fd, std::span<char> into) const override;

    Result<Fd> createFile(int directory, const std::string& name, unsigned permissions) const override;
    std::error_code write(int fd, std::string_view bytes) const override;
    std::error_code setModified(int fd, const struct timespec& modified) const override;
    std::error_code flush(int fd) const override;
    std::error_code rename(int fromDirectory, const std::string& from, int toDirectory,
                           const std::string& to) const override;
    std::error_code removeFile(int directory, const std::string& name) const override;
    std::error_code removeFolder(int directory, const std::string& name) const override;
    std::error_code setPermissions(int directory, const std::string& name, unsigned permissions) const override;

protected:
    // The descriptor an open call returned, or its errno when it failed.
    static Result<Fd> opened(int fd);
    static std::error_code lastError();
};

}  // namespace zarnith
