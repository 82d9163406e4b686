// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/MessageStream.h"
#include "server/Store.h"

namespace zarnith::server {

// A put of a stored content, read from the store a piece at a time as the connection's writer
// asks for it: while queued it holds no more than the entry; while written, one piece. A content
// that cannot be read whole (missing, collected meanwhile, a read error, a size that does not match
// the entry) ends the message with an error and a "store-error" event that names `device`: before
// its first piece when the content cannot be opened, unfinished otherwise. The store must outlive
// every call of next(), not the source.
std::shared_ptr<MessageSource> storedPut(Store& store, const Entry& entry, std::string device);

// What a queued storedPut() holds in memory, near enough.
std::uint64_t storedPutCost(const Entry& entry, const std::string& device);

// The largest file whose put at `path` with `mtimeNs` fits in `maxMessage` bytes.
std::uint64_t largestFileFor(const Entry& entry, std::uint64_t maxMessage);

}  // namespace zarnith::server
