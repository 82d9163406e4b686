// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/Store.h"

namespace zarnith::server {

namespace Postgres {
class Connection;
}
class PostgresContents;

// The store in a PostgreSQL database: tokens, entries, versions and contents (in pieces, so that
// no large file passes through memory whole on the database's side), shared by any number of
// server instances. Every commit is announced on the channel "zarnith_changes" with its space,
// path and sequence; watch() listens there.
class PostgresStore final : public Store {
public:
    // The layout this server writes; `migrate` brings a database up to it.
    static constexpr int schemaVersion = 1;

    // Connects and checks the layout: StoreError::olderStore or newerStore when it is not this
    // server's. `detail` receives the database's own words about a failure to connect.
    static Result<std::unique_ptr<PostgresStore>> open(const std::string& url, std::string& detail);
    // Brings the layout up to schemaVersion, one step at a time in one transaction, while other
    // servers wait. Returns the version the database had before.
    static Result<int> migrate(const std::string& url, std::string& detail);
    ~PostgresStore() override;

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

    void watch(StoreSignals signals) override;

private:
    PostgresStore(std::string url, std::unique_ptr<Postgres::Connection> connection);
    void listen(StoreSignals signals);

    const std::string url_;
    std::mutex mutex_;  // one connection, used by one thread at a time
    std::unique_ptr<Postgres::Connection> db_;
    // With a connection of its own for readers, so that forwarding never waits behind a batch.
    std::unique_ptr<PostgresContents> contents_;

    std::thread listener_;
    int wake_ = -1;  // an eventfd that ends the listener
    std::atomic<bool> stopping_{false};
};

}  // namespace zarnith::server
