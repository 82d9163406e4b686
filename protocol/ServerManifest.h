// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "protocol/PathKey.h"
#include "protocol/Result.h"

namespace zarnith::ServerManifest {

// The manifest endpoint for a sync address: ws → http, wss → https, a final "/ws" of the path
// replaced by "/files", the query replaced by format=manifest; badPath when the address does not parse.
Result<std::string> addressFor(std::string_view syncUrl);

// Reads a manifest body: a JSON object whose members map a relative path to a time in ns, as a
// number or a decimal string. Members of any other form are skipped. A body that is not JSON fails
// with the parser's error, any other top level with badMessage.
Result<Manifest> read(std::string_view body);

// The body a server answers: each path with its time as a JSON integer.
std::string write(const Manifest& manifest);

}  // namespace zarnith::ServerManifest
