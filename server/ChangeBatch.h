// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/Result.h"
#include "server/Store.h"

namespace zarnith::server {

// What a back-end's write transaction offers the one loop that records a batch of changes. It is
// open when handed over; destroyed uncommitted, it rolls back and leaves no content of its own.
class WriteTransaction {
public:
    virtual ~WriteTransaction() = default;
    // The change counter, read under the lock that makes deciding serial among all writers.
    virtual Result<std::int64_t> lockSequence() = 0;
    virtual Result<std::optional<Entry>> current(const std::string& space, const std::string& path) = 0;
    // Makes an accepted file's content the store's, durable by the time commit() returns.
    virtual std::error_code holdContent(const Change& change) = 0;
    virtual std::error_code addVersion(const std::string& space, const Version& replaced) = 0;
    virtual std::error_code writeEntry(const std::string& space, const Entry& entry) = 0;
    virtual std::error_code writeSequence(std::int64_t sequence) = 0;
    virtual std::error_code commit() = 0;
};

// Decides each change against what the space holds (Rules::decide) and records the winners in
// order: the replaced file becomes a version, the entry takes the next sequence number. The
// changes have passed ChangeCheck. Results are in the order of `changes`; on an error nothing of
// the batch is committed.
Result<std::vector<ChangeResult>> applyBatch(WriteTransaction& transaction, std::span<const Change> changes);

}  // namespace zarnith::server
