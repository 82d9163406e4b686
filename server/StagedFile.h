// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "protocol/Result.h"

namespace zarnith::server {

// A content on its way into a store, held in a file that nothing else can name: it has no name
// until a store links it into place, and the system frees it when its last handle goes, however
// the server ends. So a put that fails, or a server that dies, leaves nothing to sweep up.
// Written by one thread; once written, read and linked from any.
class StagedFile {
public:
    // An empty file on the file system of `folder`.
    static Result<std::unique_ptr<StagedFile>> create(const std::filesystem::path& folder);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    std::error_code append(std::string_view bytes);
    std::uint64_t size() const { return size_; }

    // Fills `into` from `offset`; fewer bytes only at the end of the file.
    Result<std::size_t> readAt(std::uint64_t offset, std::span<char> into) const;

    // Gives the file the name `name` on the same file system, which must not exist yet. The file
    // stays staged: it may be linked again should the name be lost.
    std::error_code linkAs(const std::filesystem::path& name) const;

    // The SHA-256 of exactly the bytes written, once the writer has vouched for it; empty before.
    const std::string& hash() const { return hash_; }
    void seal(std::string hash) { hash_ = std::move(hash); }

private:
    explicit StagedFile(int fd) : fd_(fd) {}

    int fd_;
    std::uint64_t size_ = 0;
    std::string hash_;
};

}  // namespace zarnith::server
