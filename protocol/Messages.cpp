// SPDX-License-Identifier: Apache-2.0
#include "protocol/Messages.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "protocol/Base64.h"
#include "protocol/PathRules.h"
#include "protocol/ZarnithError.h"

namespace zarnith::Messages {
namespace {

// Serialises the text as a JSON string literal, quotes and escapes included, so that hand-built
// messages carry paths and hashes exactly as a JSON writer would.
std::string jsonString(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

// Gives the opening brace and the members every put starts with, and no closing brace, so callers
// append the rest; for path "a" and time 5 it yields {"type":"put","path":"a","mtime_ns":5 and
// nothing more.
std::string putMembersBeforeHash(std::string_view path, std::int64_t mtimeNs) {
    return R"({"type":"put","path":)" + jsonString(path) + R"(,"mtime_ns":)" + std::to_string(mtimeNs);
}

// Gives a leading comma and the version member, ready to append after mtime_ns: recorded(7) gives
// ,"version":7 and replacing(0) gives ,"replaces":0.
std::string versionText(VersionMember member) {
    const char* key = member.key == VersionMember::Key::version ? R"(,"version":)" : R"(,"replaces":)";
    return key + std::to_string(member.value);
}

std::string putMembersBeforeHash(std::string_view path, std::int64_t mtimeNs, VersionMember member) {
    return putMembersBeforeHash(path, mtimeNs) + versionText(member);
}

// A put as the writer takes it: the head, the file's base64 a piece at a time, then the end.
class PutSource final : public MessageSource {
public:
    // head_ holds the put text up to the data's opening quote; bytes_ is the raw content, shared
    // and only read.
    PutSource(std::string head, std::shared_ptr<const std::string> bytes)
        : head_(std::move(head)), bytes_(std::move(bytes)) {}

    // Fills `piece` with the next slice of the message and returns true while more remains, false
    // with the last slice. The first call prepends the head, each call encodes at most
    // bytesPerPiece content bytes, and the call that reaches the end appends putTail. For
    // 1,000,000 bytes the pieces carry 393,216, 393,216 and 213,568 bytes of content, and the
    // third also carries the tail and returns false. An empty file gives head and tail in one
    // call.
    Result<bool> next(std::string& piece) override {
        piece.clear();
        const std::string_view bytes = *bytes_;
        if (offset_ == 0) {
            // Leaves room for the tail too, in case this first piece is also the last.
            piece.reserve(head_.size() + Base64::encodedSize(std::min(bytesPerPiece, bytes.size())) + putTail.size());
            piece += head_;
        }
        // offset_ never passes bytes.size(), so the subtraction cannot wrap; with empty content
        // take is 0 and this first call is also the last.
        const std::size_t take = std::min(bytesPerPiece, bytes.size() - offset_);
        Base64::appendEncoded(piece, bytes.substr(offset_, take));
        offset_ += take;
        if (offset_ < bytes.size())
            return true;
        piece += putTail;
        // Drops this source's share of the content once all of it has been encoded.
        bytes_.reset();
        return false;
    }

private:
    // A whole number of 3-byte groups, so that no piece but the last carries padding; small
    // enough that a piece stays in the cache on its way to the socket.
    static constexpr std::size_t bytesPerPiece = 3 * 128 * 1024;
    std::string head_;
    std::shared_ptr<const std::string> bytes_;
    // Counts the content bytes already encoded; zero marks the first call, the one that writes the
    // head.
    std::size_t offset_ = 0;
};

}  // namespace

// Writes the members in the order type, path, mtime_ns, hash, then opens the data member with its
// quote; the caller appends the base64 and putTail.
std::string putHead(std::string_view path, std::int64_t mtimeNs, std::string_view hash) {
    return putMembersBeforeHash(path, mtimeNs) + R"(,"hash":)" + jsonString(hash) + R"(,"data":")";
}

// Boost.JSON stores an integer above the int64 range as uint64, so that case is checked against
// the int64 maximum before the cast.
std::optional<std::int64_t> timeFromNumber(const boost::json::value& value) {
    switch (value.kind()) {
    case boost::json::kind::int64: return value.get_int64();
    case boost::json::kind::uint64:
        if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value.get_uint64());
    // trunc drops the fraction first, so 1.9 gives 1 and -1.9 gives -1; NaN fails both comparisons
    // and is refused, as are both infinities.
    case boost::json::kind::double_: {
        const double number = std::trunc(value.get_double());
        // 2^63 is exactly representable; everything from there on is out of range.
        if (!(number >= -0x1p63 && number < 0x1p63))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    case boost::json::kind::bool_: return value.get_bool() ? 1 : 0;
    default: return std::nullopt;
    }
}

Result<std::int64_t> readMtime(const boost::json::object& message) {
    const boost::json::value* value = message.if_contains("mtime_ns");
    if (!value)
        return ZarnithError::badMessage;
    const std::optional<std::int64_t> time = timeFromNumber(*value);
    if (!time)
        return ZarnithError::badMessage;
    return *time;
}

// The returned view points into the message's own storage and stays valid only while the message
// lives unchanged.
std::optional<std::string_view> stringMember(const boost::json::object& message, std::string_view key) {
    const boost::json::value* value = message.if_contains(key);
    if (!value || !value->is_string())
        return std::nullopt;
    const boost::json::string& text = value->get_string();
    return std::string_view(text.data(), text.size());
}

// Built through Boost.JSON, so the token, the name and every path key are escaped; the manifest's
// iteration order decides the order of its members.
std::string hello(std::string_view token, std::string_view name, const Manifest& manifest) {
    boost::json::object files;
    files.reserve(manifest.size());
    for (const auto& [rel, mtime] : manifest)
        files[rel] = mtime;
    boost::json::object message;
    message["type"] = "hello";
    message["token"] = token;
    message["name"] = name;
    message["manifest"] = std::move(files);
    return boost::json::serialize(message);
}

// Built by hand like a put; the one time is formatted once and written twice.
std::string deletion(std::string_view path, std::int64_t deleteNs) {
    const std::string when = std::to_string(deleteNs);
    return R"({"type":"delete","path":)" + jsonString(path) + R"(,"delete_ns":)" + when + R"(,"mtime_ns":)" + when +
           "}";
}

// Lists the paths as a JSON array in the order given, duplicates kept.
std::string request(const std::vector<std::string>& paths) {
    boost::json::array list;
    list.reserve(paths.size());
    for (const std::string& path : paths)
        list.emplace_back(path);
    return boost::json::serialize(boost::json::object{{"type", "request"}, {"paths", std::move(list)}});
}

// The head is built now, so the path, time and hash are copied into it; only the content is read
// later, as the writer pulls pieces.
std::shared_ptr<MessageSource> put(std::string_view path, std::int64_t mtimeNs, std::string_view hash,
                                   std::shared_ptr<const std::string> bytes) {
    return std::make_shared<PutSource>(putHead(path, mtimeNs, hash), std::move(bytes));
}

// Gives the same bytes as the pieces of put() joined, built in one buffer sized in advance.
std::string putText(std::string_view path, std::int64_t mtimeNs, std::string_view hash, std::string_view bytes) {
    std::string text = putHead(path, mtimeNs, hash);
    text.reserve(text.size() + Base64::encodedSize(bytes.size()) + putTail.size());
    Base64::appendEncoded(text, bytes);
    text += putTail;
    return text;
}

// Only the head is built; the data's length comes from the encoded-size formula, so the content
// need not be at hand.
std::uint64_t putSize(std::string_view path, std::int64_t mtimeNs, std::string_view hash, std::uint64_t byteCount) {
    return putHead(path, mtimeNs, hash).size() + Base64::encodedSize(byteCount) + putTail.size();
}

// The envelope is an empty file's put with a placeholder hash of 64 characters, the length of
// every content hash. With a limit of 1,000 and an envelope of 100, 900 characters remain: 225
// groups of four, so 675 bytes.
std::uint64_t largestPutContent(std::string_view path, std::int64_t mtimeNs, std::uint64_t messageLimit) {
    const std::uint64_t envelope = putSize(path, mtimeNs, std::string(64, '0'), 0);
    if (envelope > messageLimit)
        return 0;
    // Every 3 bytes take 4 characters, and a last group of 1 or 2 bytes takes 4 as well.
    return (messageLimit - envelope) / 4 * 3;
}

// Gives the same members as putHead without the hash, which putClosingAfterData writes after the
// data.
std::string putOpeningBeforeData(std::string_view path, std::int64_t mtimeNs) {
    return putMembersBeforeHash(path, mtimeNs) + R"(,"data":")";
}

// Closes the data string with its quote, then adds the hash member and the closing brace.
std::string putClosingAfterData(std::string_view hash) { return R"(","hash":)" + jsonString(hash) + "}"; }

// Times before 1970 give a negative count; 1.5 s after the epoch gives 1,500,000,000.
std::int64_t nanosecondsSince1970(std::chrono::system_clock::time_point when) {
    const double seconds = std::chrono::duration<double>(when.time_since_epoch()).count();
    return static_cast<std::int64_t>(seconds * 1e9);
}

// --- The versions extension ---

std::optional<std::int64_t> versionFromValue(const boost::json::value& value, std::int64_t least) {
    // An integer in the text is int64 (or uint64 beyond its range, and so beyond every version);
    // a fraction or an exponent makes a double, which a version never is.
    if (!value.is_int64() || value.get_int64() < least || value.get_int64() > largestVersion)
        return std::nullopt;
    return value.get_int64();
}

// A missing member and a value out of range give the same badMessage; 0 (noVersion) is refused
// here, unlike in readReplaces.
Result<std::int64_t> readVersion(const boost::json::object& message) {
    const boost::json::value* value = message.if_contains("version");
    const std::optional<std::int64_t> version = value ? versionFromValue(*value, 1) : std::nullopt;
    if (!version)
        return ZarnithError::badMessage;
    return *version;
}

// least is noVersion here, so 0 passes and means the device holds no version of the path.
Result<std::int64_t> readReplaces(const boost::json::object& message) {
    const boost::json::value* value = message.if_contains("replaces");
    const std::optional<std::int64_t> version = value ? versionFromValue(*value, noVersion) : std::nullopt;
    if (!version)
        return ZarnithError::badMessage;
    return *version;
}

std::optional<std::int64_t> exactTime(const boost::json::value& value) {
    if (!value.is_int64())
        return std::nullopt;
    return value.get_int64();
}

// Uppercase digits are refused, so the same digits in another case do not pass as a hash.
bool isContentHash(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The limit is checked against the raw member count before any member is left out, so a take-up
// over the limit fails even if most of its entries would be dropped.
Result<KnownPaths> readKnown(const boost::json::object& take, std::size_t limit) {
    const boost::json::value* value = take.if_contains("known");
    if (!value || !value->is_object() || value->get_object().size() > limit)
        return ZarnithError::badMessage;
    const boost::json::object& members = value->get_object();
    KnownPaths known;
    known.reserve(members.size());
    for (const auto& member : members) {
        const std::string_view path(member.key().data(), member.key().size());
        if (!PathRules::isAcceptedFromServer(path))
            continue;
        Known state;
        // Each value is tried first as a version and then as a hash. A version leaves hash empty,
        // a hash leaves version at noVersion, and a value that is neither skips the member without
        // failing the message.
        if (const std::optional<std::int64_t> version = versionFromValue(member.value(), noVersion))
            state.version = *version;
        else if (const auto* hash = member.value().if_string(); hash && isContentHash(*hash))
            state.hash = std::string(hash->data(), hash->size());
        else
            continue;
        // Two spellings of one path: the later says what the device holds, as a repeated key would.
        known[std::string(path)] = std::move(state);
    }
    return known;
}

// Checks the path, the version (from 1), the exact integer mtime_ns and then the file-or-deletion
// pair, returning at the first failure.
Result<Recorded> readRecorded(const boost::json::object& message) {
    Recorded state;
    const std::optional<std::string_view> path = stringMember(message, "path");
    if (!path || !PathRules::isAcceptedFromServer(*path))
        return ZarnithError::badMessage;
    state.path = std::string(*path);
    const Result<std::int64_t> version = readVersion(message);
    if (!version)
        return version.error();
    state.version = *version;
    const boost::json::value* time = message.if_contains("mtime_ns");
    const std::optional<std::int64_t> mtime = time ? exactTime(*time) : std::nullopt;
    if (!mtime)
        return ZarnithError::badMessage;
    state.mtimeNs = *mtime;
    // A file or a deletion, never both and never neither.
    const boost::json::value* hash = message.if_contains("hash");
    const boost::json::value* deleted = message.if_contains("deleted");
    // A valid 64-digit hash alone gives a file and deleted:true alone gives a deletion; both
    // members, neither, deleted:false or an ill-formed hash give badMessage.
    if (hash && !deleted && hash->is_string() && isContentHash(hash->get_string()))
        state.hash = std::string(hash->get_string());
    else if (!(deleted && !hash && deleted->is_bool() && deleted->get_bool()))
        return ZarnithError::badMessage;
    return state;
}

// Same as the unversioned putHead, with the version member between mtime_ns and hash.
std::string putHead(std::string_view path, std::int64_t mtimeNs, VersionMember member, std::string_view hash) {
    return putMembersBeforeHash(path, mtimeNs, member) + R"(,"hash":)" + jsonString(hash) + R"(,"data":")";
}

std::shared_ptr<MessageSource> put(std::string_view path, std::int64_t mtimeNs, VersionMember member,
                                   std::string_view hash, std::shared_ptr<const std::string> bytes) {
    return std::make_shared<PutSource>(putHead(path, mtimeNs, member, hash), std::move(bytes));
}

std::string putText(std::string_view path, std::int64_t mtimeNs, VersionMember member, std::string_view hash,
                    std::string_view bytes) {
    std::string text = putHead(path, mtimeNs, member, hash);
    text.reserve(text.size() + Base64::encodedSize(bytes.size()) + putTail.size());
    Base64::appendEncoded(text, bytes);
    text += putTail;
    return text;
}

std::uint64_t putSize(std::string_view path, std::int64_t mtimeNs, VersionMember member, std::string_view hash,
                      std::uint64_t byteCount) {
    return putHead(path, mtimeNs, member, hash).size() + Base64::encodedSize(byteCount) + putTail.size();
}

// The version member's digits count toward the envelope, so a longer version number leaves a
// little less room for content.
std::uint64_t largestPutContent(std::string_view path, std::int64_t mtimeNs, VersionMember member,
                                std::uint64_t messageLimit) {
    const std::uint64_t envelope = putSize(path, mtimeNs, member, std::string(64, '0'), 0);
    if (envelope > messageLimit)
        return 0;
    return (messageLimit - envelope) / 4 * 3;
}

std::string putOpeningBeforeData(std::string_view path, std::int64_t mtimeNs, VersionMember member) {
    return putMembersBeforeHash(path, mtimeNs, member) + R"(,"data":")";
}

// The version member comes last, after mtime_ns.
std::string deletion(std::string_view path, std::int64_t deleteNs, VersionMember member) {
    const std::string when = std::to_string(deleteNs);
    return R"({"type":"delete","path":)" + jsonString(path) + R"(,"delete_ns":)" + when + R"(,"mtime_ns":)" + when +
           versionText(member) + "}";
}

// Writes the hash when state.hash has a value and deleted:true otherwise, the two forms
// readRecorded accepts.
std::string recorded(const Recorded& state) {
    std::string text = R"({"type":"recorded","path":)" + jsonString(state.path) + R"(,"version":)" +
                       std::to_string(state.version) + R"(,"mtime_ns":)" + std::to_string(state.mtimeNs);
    text += state.hash ? R"(,"hash":)" + jsonString(*state.hash) + "}" : std::string(R"(,"deleted":true})");
    return text;
}

}  // namespace zarnith::Messages
