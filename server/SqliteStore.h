// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "server/ContentDisk.h"
#include "server/Store.h"

namespace zarnith::server {

struct SqliteDatabase;

// The store in one data folder: records in SQLite (DATA/store.db), each content in a file named
// by its SHA-256 (DATA/contents/xx/<hash>). Several processes may open one folder at once: the
// running server and the commands that add tokens or restore versions.
class SqliteStore final : public Store {
public:
    // Creates what is missing, and clears away what a crash left half done: temporary files and
    // contents that no record names.
    // `disk` carries the content files' writes, names, syncs and removals.
    static Result<std::unique_ptr<SqliteStore>> open(const std::filesystem::path& dataFolder,
                                                     ContentDisk& disk = systemDisk());
    ~SqliteStore() override;

    std::error_code addToken(const std::string& name, const std::string& space, const std::string& digest) override;
    Result<std::vector<TokenRecord>> listTokens() override;
    Result<bool> revokeToken(const std::string& name) override;
    Result<std::optional<TokenRecord>> findToken(const std::string& digest) override;

    Result<std::vector<ChangeResult>> apply(std::span<const Change> changes) override;
    Result<std::vector<Entry>> entries(const std::string& space) override;
    Result<std::optional<Entry>> entry(const std::string& space, const std::string& path) override;
    Result<bool> heldTime(const std::string& space, const std::string& path, std::int64_t mtimeNs) override;
    Result<std::unique_ptr<ContentReader>> openContent(const std::string& hash) override;
    Result<std::unique_ptr<StagedContent>> stage() override;
    Result<std::vector<std::pair<std::string, Entry>>> changesSince(std::int64_t sequence) override;
    Result<std::int64_t> lastSequence() override;

    Result<std::vector<Version>> versions(const std::string& space, const std::string& path) override;
    std::error_code collect(std::int64_t cutoffNs) override;

private:
    explicit SqliteStore(std::unique_ptr<SqliteDatabase> database);

    std::mutex mutex_;  // one connection, used by one thread at a time
    std::unique_ptr<SqliteDatabase> db_;
};

}  // namespace zarnith::server
