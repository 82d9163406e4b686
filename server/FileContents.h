// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "protocol/Result.h"
#include "server/ContentDisk.h"
#include "server/Store.h"

namespace zarnith::server {

// Contents as files named by their SHA-256 (FOLDER/xx/<hash>), staged beside them in FOLDER/tmp
// so that taking a staged one is a link on the same file system. A content counts as stored only
// once a committed record names it: the records decide, this holds the bytes.
class FileContents {
public:
    // Creates what is missing of the folder.
    static Result<std::unique_ptr<FileContents>> open(const std::filesystem::path& folder,
                                                      ContentDisk& disk = systemDisk());
    ~FileContents();
    FileContents(const FileContents&) = delete;
    FileContents& operator=(const FileContents&) = delete;

    Result<std::unique_ptr<StagedContent>> stage();
    // Puts the change's content (its bytes, or a content this store staged) under its final name.
    // Not yet durable: makeDurable() syncs every content written so far at once.
    std::error_code adopt(const Change& change);
    std::error_code makeDurable();
    // Removes a content adopted by a batch that did not commit. What cannot be removed now is
    // unnamed, and the next collectUnnamed() takes it.
    void drop(const std::string& hash);
    // Safe from any thread: a content's file never changes once written.
    Result<std::unique_ptr<ContentReader>> read(const std::string& hash);
    // Removes temporary files and every content for which `named` says no. The caller holds what
    // keeps writers away, so that nothing found here belongs to a batch in progress.
    std::error_code collectUnnamed(const std::function<Result<bool>(const std::string& hash)>& named);

private:
    FileContents(std::filesystem::path folder, int folderFd, ContentDisk& disk);
    std::filesystem::path pathOf(std::string_view hash) const;
    std::error_code write(const std::string& hash, std::string_view bytes);
    std::error_code link(const std::string& hash, const StagedContent& content);

    const std::filesystem::path folder_;
    const std::filesystem::path temporary_;
    const int folderFd_;  // what syncAll is given: any descriptor on the contents' file system
    ContentDisk& disk_;
};

}  // namespace zarnith::server
