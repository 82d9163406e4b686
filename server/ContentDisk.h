// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "protocol/Result.h"

namespace zarnith::server {

class UnnamedFile;

// What the file contents store asks of the disk when it writes, names, syncs and removes
// contents. Every call that can fail is here, so that a test can fail any one of them.
class ContentDisk {
public:
    virtual ~ContentDisk() = default;
    // A new empty file, open for writing, named from `name` whose last six characters are
    // "XXXXXX"; they are replaced with the name chosen.
    virtual Result<int> createTemporary(std::string& name) = 0;
    // Writes all of `bytes`.
    virtual std::error_code write(int fd, std::string_view bytes) = 0;
    // Closes `fd` whatever happens; an error may mean written data was lost.
    virtual std::error_code close(int fd) = 0;
    virtual std::error_code link(const UnnamedFile& file, const std::filesystem::path& name) = 0;
    virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Not finding the file is no error.
    virtual std::error_code remove(const std::filesystem::path& file) = 0;
    // Makes everything written to the file system of `folder` durable.
    virtual std::error_code syncAll(int folder) = 0;
    // The names in `folder`.
    virtual Result<std::vector<std::string>> list(const std::filesystem::path& folder) = 0;
};

// The system's own calls.
ContentDisk& systemDisk();

}  // namespace zarnith::server
