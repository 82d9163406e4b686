// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/fwd.hpp>

#include "protocol/FileContent.h"
#include "protocol/PathKey.h"
#include "server/Store.h"

// What a device asks of the server, read from its hostile input with every check made before
// anything else sees it: its puts and deletes, its greeting's manifest, its HTTP requests.
namespace zarnith::server::DeviceRequests {

struct Refusal {
    std::string path;    // as the device sent it; empty when there was none
    std::string reason;  // for the log line
};

// A put's data as it arrived: decoded and hashed, and either held as bytes or written to a staged
// file, which then holds exactly the bytes hashed unless writing it failed.
struct ArrivedData {
    std::optional<FileContent> content;  // nothing when "data" was missing, not a string or not base64
    std::shared_ptr<StagedContent> staged;
    std::error_code stagingError;
};

// A put or delete as the change it asks for: the path passes the rules a client applies to a
// server's paths, a put's hash is the SHA-256 of its data. The entry's path is the key;
// space, device and editedOffline are left to the caller. A put whose data could not be staged
// is neither: the caller reports `data.stagingError` as its own failure.
std::variant<Change, Refusal> readChange(const boost::json::object& message, ArrivedData data, bool isPut);

// A greeting's manifest: members whose value is no time are left out.
Manifest readManifest(const boost::json::value* manifest);

// An HTTP request's target as the routes see it.
struct HttpTarget {
    std::string path;                   // as sent, still percent-encoded
    std::optional<std::string> format;  // the "format" parameter, decoded, if there is one
};
// Nothing for a target that is not an absolute path with an optional query.
std::optional<HttpTarget> readTarget(std::string_view target);
// What the sync service serves, under any path prefix: the WebSocket at ".../ws" (upgrades only),
// the manifest at ".../files?format=manifest"; and "/healthz", the health check.
bool isWebSocket(const HttpTarget& target);
bool isManifest(const HttpTarget& target);
bool isHealthCheck(const HttpTarget& target);

// The token of an "Authorization: Bearer TOKEN" field, without surrounding whitespace.
std::optional<std::string> bearerToken(std::string_view field);

}  // namespace zarnith::server::DeviceRequests
