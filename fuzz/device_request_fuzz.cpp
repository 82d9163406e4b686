// SPDX-License-Identifier: Apache-2.0
// What a device sends the server: a put, a delete or a greeting read through the server's checks,
// and an HTTP request routed. Whatever the bytes, an accepted change names a path that clients
// accept, a put's hash is the SHA-256 of its bytes, and a bearer token never carries the
// whitespace around it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "fuzz/FuzzCheck.h"
#include "protocol/MessageReader.h"
#include "protocol/PathRules.h"
#include "protocol/Sha256.h"
#include "server/DeviceRequests.h"

namespace {

using namespace zarnith;
using namespace zarnith::server;

void checkMessage(std::string_view text) {
    auto message = MessageReader::read(text);
    if (!message || !message->json.is_object())
        return;
    const boost::json::object& object = message->json.get_object();
    DeviceRequests::readManifest(object.if_contains("manifest"));
    for (const bool isPut : {true, false}) {
        auto read = DeviceRequests::readChange(object, DeviceRequests::ArrivedData{message->data, nullptr, {}}, isPut);
        const Change* change = std::get_if<Change>(&read);
        if (!change)
            continue;
        FUZZ_CHECK(PathRules::isAcceptedFromServer(change->entry.path), change->entry.path);
        if (isPut) {
            FUZZ_CHECK(change->bytes && Sha256::of(*change->bytes) == change->entry.hash, change->entry.path);
            FUZZ_CHECK(change->entry.size == change->bytes->size(), change->entry.path);
        } else {
            FUZZ_CHECK(!change->bytes && change->entry.hash.empty(), change->entry.path);
        }
    }
}

void checkRequest(std::string_view text) {
    // "TARGET\nAUTHORIZATION": the two parts of a request the server reads itself.
    const auto newline = text.find('\n');
    const std::string_view target = text.substr(0, newline);
    const std::optional<std::string_view> authorization =
        newline == std::string_view::npos ? std::nullopt : std::optional(text.substr(newline + 1));
    if (const auto read = DeviceRequests::readTarget(target))
        (void)DeviceRequests::isManifest(*read);
    if (!authorization)
        return;
    const auto token = DeviceRequests::bearerToken(*authorization);
    if (!token)
        return;
    FUZZ_CHECK(!token->empty() && token->front() != ' ' && token->front() != '\t' && token->back() != ' ' &&
                   token->back() != '\t',
               *token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        checkRequest(input);
    else
        checkMessage(input);
    return 0;
}
