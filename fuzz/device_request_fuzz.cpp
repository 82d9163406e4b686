// SPDX-License-Identifier: Apache-2.0
// What a device sends the server: a put, a delete or a greeting read through the server's checks,
// a take-up of the extensions read, and an HTTP request routed. Whatever the bytes, an accepted
// change names a path that clients accept, a put's hash is the SHA-256 of its bytes, what is read
// of a take-up is of the form the protocol gives and reads back the same once written, and a
// bearer token never carries the whitespace around it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include <boost/json/parse.hpp>

#include "fuzz/FuzzCheck.h"
#include "protocol/Extensions.h"
#include "protocol/MessageReader.h"
#include "protocol/Messages.h"
#include "protocol/PathRules.h"
#include "protocol/Sha256.h"
#include "server/DeviceRequests.h"

namespace {

using namespace zarnith;
using namespace zarnith::server;

boost::json::object reparsed(const std::string& text) {
    boost::system::error_code error;
    boost::json::value value = boost::json::parse(text, error);
    FUZZ_CHECK(!error && value.is_object(), "a message written that does not parse: " + text.substr(0, 200));
    return std::move(value.get_object());
}

void checkTakeUp(const boost::json::object& object) {
    if (const Result<Extensions::Set> taken = Extensions::read(object)) {
        FUZZ_CHECK(taken->size() <= Extensions::maxExtensions, std::to_string(taken->size()));
        for (const auto& [name, revision] : *taken)
            FUZZ_CHECK(Extensions::isName(name) && revision >= 1 && revision <= Extensions::maxRevision, name);
        const Result<Extensions::Set> again = Extensions::read(reparsed(Extensions::agreed(*taken)));
        FUZZ_CHECK(again && *again == *taken, "the extensions read back otherwise");
    }
    if (const Result<Messages::KnownPaths> known = Messages::readKnown(object)) {
        for (const auto& [path, state] : *known) {
            FUZZ_CHECK(PathRules::isAcceptedFromServer(path), path);
            FUZZ_CHECK(state.version >= Messages::noVersion && state.version <= Messages::largestVersion, path);
            FUZZ_CHECK(state.hash.empty() || (Messages::isContentHash(state.hash) && state.version == 0), path);
        }
        const std::string written = Extensions::take(Extensions::spoken(), *known);
        const Result<Messages::KnownPaths> again = Messages::readKnown(reparsed(written));
        FUZZ_CHECK(again && *again == *known, "the known paths read back otherwise: " + written.substr(0, 200));
    }
}

// A change as the versions extension carries it: what is read of it, written again, reads the same.
void checkReplacing(const boost::json::object& object, const Change& change, std::optional<std::string_view> path,
                    const std::string* bytes) {
    const Result<std::int64_t> replaces = Messages::readReplaces(object);
    if (!replaces)
        return;
    FUZZ_CHECK(*replaces >= Messages::noVersion && *replaces <= Messages::largestVersion, std::to_string(*replaces));
    const auto member = Messages::VersionMember::replacing(*replaces);
    const std::string written = bytes ? Messages::putText(*path, change.entry.timeNs, member, change.entry.hash, *bytes)
                                      : Messages::deletion(*path, change.entry.timeNs, member);
    auto again = MessageReader::read(written);
    FUZZ_CHECK(again && again->json.is_object(), written.substr(0, 200));
    const boost::json::object& rewritten = again->json.get_object();
    const Result<std::int64_t> replacesAgain = Messages::readReplaces(rewritten);
    FUZZ_CHECK(replacesAgain && *replacesAgain == *replaces, written.substr(0, 200));
    auto reread =
        DeviceRequests::readChange(rewritten, DeviceRequests::ArrivedData{again->data, nullptr, {}}, bytes != nullptr);
    const Change* same = std::get_if<Change>(&reread);
    FUZZ_CHECK(same && same->entry == change.entry, written.substr(0, 200));
}

void checkMessage(std::string_view text) {
    auto message = MessageReader::read(text);
    if (!message || !message->json.is_object())
        return;
    const boost::json::object& object = message->json.get_object();
    DeviceRequests::readManifest(object.if_contains("manifest"));
    checkTakeUp(object);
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
        checkReplacing(object, *change, Messages::stringMember(object, "path"), isPut ? change->bytes.get() : nullptr);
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
