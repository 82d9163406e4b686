// SPDX-License-Identifier: Apache-2.0
#include "server/DeviceRequests.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "protocol/Messages.h"
#include "protocol/PathRules.h"
#include "server/Rules.h"

namespace zarnith::server::DeviceRequests {
namespace {

// Removes spaces and tabs from both ends. A text that is empty or made only of them gives an empty
// view; "  Bearer x \t" gives "Bearer x".
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    // Cannot be npos here, because the search above found a character, so last is at least first
    // and the length is at least one.
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The lengths must match first, so "Bearer" equals "bearer" but not "Bearer ". Each byte goes
// through unsigned char because std::tolower needs a value representable as one.
bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::variant<Change, Refusal> readChange(const boost::json::object& message, ArrivedData arrived, bool isPut) {
    // Refers into the by-value argument, whose bytes and hash are moved out further down.
    std::optional<FileContent>& data = arrived.content;
    const std::optional<std::string_view> path = Messages::stringMember(message, "path");
    // Checked before anything else for puts and deletes alike. A missing or non-string path is
    // refused with an empty path.
    if (!path || !PathRules::isAcceptedFromServer(*path))
        return Refusal{std::string(path.value_or("")), "path not accepted"};
    const auto refused = [&](std::string reason) { return Refusal{std::string(*path), std::move(reason)}; };
    Change change;
    // The entry holds the key form of the path, while every refusal carries the path as the device
    // sent it.
    change.entry.path = Rules::key(*path);
    if (isPut) {
        const Result<std::int64_t> mtime = Messages::readMtime(message);
        const std::optional<std::string_view> hash = Messages::stringMember(message, "hash");
        if (!mtime)
            return refused("bad mtime_ns");
        if (!data)
            return refused("data missing or not base64");
        // The hash the device named must equal the one computed over the decoded data. A missing
        // hash is an empty optional, which never equals it, and only the reason tells the two
        // cases apart.
        if (hash != data->hash)
            return refused(hash ? "hash mismatch" : "hash missing");
        change.entry.kind = Entry::Kind::file;
        change.entry.timeNs = *mtime;
        // The staging error is tested before the staged file, because a file whose writing failed
        // may still exist with only part of the bytes.
        if (arrived.stagingError) {
            // No source: the caller drops it, as the store would take it for a content it holds.
        } else if (arrived.staged) {
            // The hash is of exactly what was written: the reader hashed each piece as it passed it on.
            change.entry.size = arrived.staged->size();
            // Sealed with the computed hash before it is handed on, so the staged file is tied to
            // the content it holds.
            arrived.staged->seal(data->hash);
            change.staged = std::move(arrived.staged);
        } else {
            // Without a staged file, the decoded bytes become the content, moved into a shared
            // immutable string that every copy of the change shares.
            change.entry.size = data->bytes.size();
            change.bytes = std::make_shared<const std::string>(std::move(data->bytes));
        }
        change.entry.hash = std::move(data->hash);
        return change;
    }
    // A delete's time comes from delete_ns, or from mtime_ns when delete_ns is absent. Whichever
    // is found must be a number that timeFromNumber accepts.
    const boost::json::value* when = message.if_contains("delete_ns");
    if (!when)
        when = message.if_contains("mtime_ns");
    const std::optional<std::int64_t> time = when ? Messages::timeFromNumber(*when) : std::nullopt;
    if (!time)
        return refused("bad delete_ns");
    change.entry.kind = Entry::Kind::deletion;
    change.entry.timeNs = *time;
    return change;
}

// A missing manifest, or one that is not an object, gives an empty manifest rather than a failure.
Manifest readManifest(const boost::json::value* manifest) {
    Manifest result;
    if (!manifest || !manifest->is_object())
        return result;
    const boost::json::object& members = manifest->get_object();
    result.reserve(members.size());
    for (const auto& member : members) {
        if (auto time = Messages::timeFromNumber(member.value()))
            result.emplace(std::string(member.key()), *time);
    }
    return result;
}

std::optional<HttpTarget> readTarget(std::string_view target) {
    const auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed)
        return std::nullopt;
    // The path is kept percent-encoded. Only the first "format" parameter is taken, and its value
    // is decoded.
    HttpTarget read{std::string(parsed->encoded_path()), std::nullopt};
    if (const auto format = parsed->params().find("format"); format != parsed->params().end())
        read.format = std::string((*format).value);
    return read;
}

// A suffix match, so "/ws" and "/any/prefix/ws" both route here. A path such as "/xws" does not,
// because the slash is part of the suffix.
bool isWebSocket(const HttpTarget& target) { return target.path.ends_with("/ws"); }

// Both conditions are needed. An absent format compares unequal to "manifest", so a plain
// ".../files" is not the manifest.
bool isManifest(const HttpTarget& target) { return target.path.ends_with("/files") && target.format == "manifest"; }

// An exact match; unlike the other routes, it takes no prefix.
bool isHealthCheck(const HttpTarget& target) { return target.path == "/healthz"; }

// For example, "  bearer   abc  " trims to "bearer   abc", which splits at index 6 and gives
// "abc". "Bearer " trims to "Bearer", has no space and gives nothing.
std::optional<std::string> bearerToken(std::string_view field) {
    field = trimmed(field);
    const auto space = field.find_first_of(" \t");
    if (space == std::string_view::npos || !equalsNoCase(field.substr(0, space), "bearer"))
        return std::nullopt;
    std::string token(trimmed(field.substr(space + 1)));
    if (token.empty())
        return std::nullopt;
    return token;
}

}  // namespace zarnith::server::DeviceRequests
