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

// --- The versions extension (docs/protocol.md) ---
// Once both ends have agreed on it, every put and delete names a version: the server's the
// version it recorded ("version"), a device's the version its change replaces ("replaces").

// The versions of one space count up from 1; 2^53 - 1 is the last that every JSON reader holds exactly.
inline constexpr std::int64_t noVersion = 0;
inline constexpr std::int64_t largestVersion = 9'007'199'254'740'991;
// The most paths a take-up may list: well beyond any folder, far below what a message could carry.
inline constexpr std::size_t maxKnownPaths = 2'000'000;

// The version member of a put or delete, as its sender writes it.
struct VersionMember {
    enum class Key { version, replaces };
    Key key;
    std::int64_t value;
    static VersionMember recorded(std::int64_t version) { return {Key::version, version}; }
    static VersionMember replacing(std::int64_t version) { return {Key::replaces, version}; }
};

// A version from a JSON integer written without fraction or exponent, from `least` to
// largestVersion; nothing for any other value (text, booleans, 2.0, 1e3).
std::optional<std::int64_t> versionFromValue(const boost::json::value& value, std::int64_t least);
// "version" of a server's put, delete or recorded: a version from 1; badMessage otherwise.
Result<std::int64_t> readVersion(const boost::json::object& message);
// "replaces" of a device's put or delete: a version, or noVersion for a path the device knows no
// version of; badMessage when missing or of another form.
Result<std::int64_t> readReplaces(const boost::json::object& message);
// A time in ns written as a JSON integer within the signed 64-bit range, for the extension's
// messages, which (unlike a plain put) take no fraction and no boolean.
std::optional<std::int64_t> exactTime(const boost::json::value& value);
// Whether `text` is a content hash as the protocol writes it: 64 lowercase hexadecimal digits.
bool isContentHash(std::string_view text);

// What a device's take-up says it holds at one path: the version its copy derives from, or (with
// `version` noVersion) a file it knows no version of, with its content hash when it has one.
struct Known {
    std::int64_t version = noVersion;
    std::string hash;
    bool operator==(const Known&) const = default;
};
using KnownPaths = PathMap<Known>;
// The take-up's "known": members whose path a client would refuse, or whose value is neither a
// version (0 included) nor a content hash, are left out. badMessage when it is missing, not an
// object, or lists more than `limit` members.
Result<KnownPaths> readKnown(const boost::json::object& take, std::size_t limit = maxKnownPaths);

// What the server tells a device it holds at a path: a file with its hash, or a deletion.
struct Recorded {
    std::string path;
    std::int64_t version = noVersion;
    std::int64_t mtimeNs = 0;
    std::optional<std::string> hash;  // nothing for a deletion
    bool operator==(const Recorded&) const = default;
};
// A "recorded" message, every member checked; badMessage for any that is missing or of another form.
Result<Recorded> readRecorded(const boost::json::object& message);

// The put and delete messages above, with the version member after "mtime_ns". The closing text
// of a put whose hash goes last is putClosingAfterData().
std::string putHead(std::string_view path, std::int64_t mtimeNs, VersionMember member, std::string_view hash);
std::shared_ptr<MessageSource> put(std::string_view path, std::int64_t mtimeNs, VersionMember member,
                                   std::string_view hash, std::shared_ptr<const std::string> bytes);
std::string putText(std::string_view path, std::int64_t mtimeNs, VersionMember member, std::string_view hash,
                    std::string_view bytes);
std::uint64_t putSize(std::string_view path, std::int64_t mtimeNs, VersionMember member, std::string_view hash,
                      std::uint64_t byteCount);
std::uint64_t largestPutContent(std::string_view path, std::int64_t mtimeNs, VersionMember member,
                                std::uint64_t messageLimit);
std::string putOpeningBeforeData(std::string_view path, std::int64_t mtimeNs, VersionMember member);
std::string deletion(std::string_view path, std::int64_t deleteNs, VersionMember member);
std::string recorded(const Recorded& state);

}  // namespace zarnith::Messages
