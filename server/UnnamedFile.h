// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include "protocol/Result.h"
#include "server/Store.h"

namespace zarnith::server {

// A staged content held in a file that nothing else can name: it has no name until a store links
// it into place, and the system frees it when its last handle goes, however the server ends. So a
// put that fails, or a server that dies, leaves nothing to sweep up.
class UnnamedFile final : public StagedContent {
public:
    // An empty file on the file system of `folder`.
    static Result<std::unique_ptr<UnnamedFile>> create(const std::filesystem::path& folder);
    ~UnnamedFile() override;
    UnnamedFile(const UnnamedFile&) = delete;
    UnnamedFile& operator=(const UnnamedFile&) = delete;

    std::error_code append(std::string_view bytes) override;
    std::uint64_t size() const override { return size_; }
    Result<std::size_t> readAt(std::uint64_t offset, std::span<char> into) const override;

    // Gives the file the name `name` on the same file system, which must not exist yet. The file
    // stays unnamed otherwise: it may be linked again should the name be lost.
    std::error_code linkAs(const std::filesystem::path& name) const;

private:
    explicit UnnamedFile(int fd) : fd_(fd) {}

    int fd_;
    std::uint64_t size_ = 0;
};

}  // namespace zarnith::server
