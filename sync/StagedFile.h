// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "protocol/MessageStream.h"
#include "protocol/Result.h"
#include "sync/FileSystem.h"

namespace zarnith {

// A received file's bytes, written to disk as its message arrives: a large file is never held in
// memory, and nothing is written near its target before every check of the message has passed.
// The file lives in a private folder at the top of the sync folder, so that it moves into place
// in one rename on the same file system. The folder's name holds ".tmp.", which the ignore rules
// skip, so the scan never lists it, and it is gone again once it is empty. A staged file not moved
// into place is removed when dropped.
class StagedFile final : public DataSink {
public:
    static constexpr std::string_view folderName = ".zarnith.tmp.incoming";

    // A new, empty file in the staging folder of `root`, which is made when missing. The sync
    // folder itself is never made here.
    static Result<std::shared_ptr<StagedFile>> create(const FileSystem& files, const std::filesystem::path& root);
    // Removes the staging folder with whatever an earlier run left in it.
    static std::error_code clearAll(const FileSystem& files, const std::filesystem::path& root);

    ~StagedFile() override;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    std::error_code write(std::string_view bytes) override;
    std::uint64_t size() const { return size_; }

    // Puts the file at `name` in `directory` with `modified` set, replacing what is there as
    // SafeFs::replaceFile does. Where the target's folder lies on another file system (a disk
    // mounted inside the sync folder), the bytes are copied beside the target as `tempName` first.
    std::error_code moveTo(int directory, const std::string& name, const std::string& tempName,
                           const struct timespec& modified);
    // Sets `modified` and flushes the file to disk ahead of moveTo(), on any thread, so that the
    // flushes of many received files overlap; moveTo() with the same time then only moves it, or
    // gives the error met here. Not to be called while another call on the file runs.
    void prepare(const struct timespec& modified);

private:
    StagedFile(const FileSystem& files, Fd root, Fd folder, std::string name, Fd file);
    std::error_code copyTo(int directory, const std::string& name, const std::string& tempName,
                           const struct timespec& modified);

    const FileSystem& files_;
    Fd root_;
    Fd folder_;
    std::string name_;
    Fd file_;
    std::uint64_t size_ = 0;
    bool placed_ = false;
    struct Prepared {
        struct timespec modified;
        std::error_code error;
    };
    std::optional<Prepared> prepared_;
};

}  // namespace zarnith
