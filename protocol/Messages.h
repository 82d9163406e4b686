// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "protocol/MessageStream.h"
#include "protocol/PathKey.h"
#include "protocol/Result.h"

// Building and reading the messages of the sync protocol, the same for both ends of the connection.
// Messages are compact JSON objects; members that carry a file's content are written by hand so
// that the content is encoded once, as it goes out.
namespace zarnith::Messages {

// --- Reading ---

// A time in ns from a JSON number: an integer as it is (within the signed 64-bit range), a
// fraction truncated toward zero, true and false as 1 and 0. Nothing for any other value.
std::optional<std::int64_t> timeFromNumber(const boost::json::value& value);
// The message's "mtime_ns" read that way; badMessage when it is missing or of another type.
Result<std::int64_t> readMtime(const boost::json::object& message);
// The member `key` when it is a string.
std::optional<std::string_view> stringMember(const boost::json::object& message, std::string_view key);

// --- Building ---

std::string hello(std::string_view token, std::string_view name, const Manifest& manifest);
// A delete carries the time it was built as both delete_ns and mtime_ns.
std::string deletion(std::string_view path, std::int64_t deleteNs);
std::string request(const std::vector<std::string>& paths);

// A put whose data is encoded piece by piece as the connection's writer asks for it, so that the
// file is held once, as bytes. `bytes` is shared, so one file forwarded to many peers is held once.
std::shared_ptr<MessageSource> put(std::string_view path, std::int64_t mtimeNs, std::string_view hash,
                                   std::shared_ptr<const std::string> bytes);
// The same put as one text.
std::string putText(std::string_view path, std::int64_t mtimeNs, std::string_view hash, std::string_view bytes);
// The put's text up to its data and after it, for writers that encode the data themselves.
std::string putHead(std::string_view path, std::int64_t mtimeNs, std::string_view hash);
inline constexpr std::string_view putTail = "\"}";
// Size in bytes of that text, without building it. A put with its members in another order has
// the same size.
std::uint64_t putSize(std::string_view path, std::int64_t mtimeNs, std::string_view hash, std::uint64_t byteCount);
// The most content bytes whose put for `path` at `mtimeNs` (with a hash of 64 digits) is at most
// `messageLimit` bytes; 0 when not even an empty file's put fits.
std::uint64_t largestPutContent(std::string_view path, std::int64_t mtimeNs, std::uint64_t messageLimit);

// A put with "hash" after "data", for content that is hashed as it goes out: the text up to the
// data's first character, and the text from the data's end to the end of the message. The data
// between them is the content in base64.
std::string putOpeningBeforeData(std::string_view path, std::int64_t mtimeNs);
std::string putClosingAfterData(std::string_view hash);

// A wall-clock time as the protocol's ns: seconds as a double times 1e9, truncated toward zero.
std::int64_t nanosecondsSince1970(std::chrono::system_clock::time_point when);

}  // namespace zarnith::Messages
