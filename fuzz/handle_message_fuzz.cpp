// SPDX-License-Identifier: Apache-2.0
// The engine's handling of a server message (reached through SyncClientProbe) with everything a
// server may send, against a real sync folder that has links pointing out of it. After every input
// nothing outside the sync folder may have changed, and what the engine reports it did must be
// what it did:
//   "Received p"       -> a regular file at p, reached through no link, holds the sent bytes;
//   "Deleted remote p" -> nothing is left at p;
//   an upload of p     -> a regular file at p, reached through no link, holds the uploaded bytes.
//
// The extension's messages (offer, agreed, recorded, versioned puts and deletes) are read as well:
// what the protocol's readers take from them is of the form the protocol gives, and an engine that
// has agreed to nothing leaves the folder as it was and uploads nothing for them.
//
// Inputs are raw message text, or, when the first byte is 0x01, a recipe for up to four messages
// built from pieces that matter here ("..", links, separators, Unicode spellings, odd times); with
// 0x02, the same with the extension's messages among them.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "fuzz/FuzzCheck.h"
#include "fuzz/SandboxFolder.h"
#include "protocol/Base64.h"
#include "protocol/Extensions.h"
#include "protocol/Messages.h"
#include "protocol/PathRules.h"
#include "sync/SyncClient.h"
#include "protocol/Utf8.h"
#include "tests/support/FakeWebSocket.h"
#include "tests/support/SyncClientProbe.h"

namespace zarnith::fuzzing {
namespace {

namespace json = boost::json;

// One engine, sandbox and fake socket serve every input of the process; each input leaves it with
// its logs and sends cleared, and the bookkeeping and folder reset.
struct Fixture {
    SandboxFolder sandbox;
    // The outside snapshot taken once at setup; every input is compared with this same baseline,
    // which is sound only because nothing outside may ever change.
    std::map<std::string, std::string> outsideBefore;
    std::vector<std::string> lines;
    // Uploads of one request run side by side and report from their own threads; the lines are
    // read only once the message's handling has ended.
    std::mutex linesMutex;
    asio::io_context io;
    // Bound to io's executor and passed to each handleMessage call.
    TaskControl task{io.get_executor()};
    // Stands in for a connected server: every send succeeds at once and is kept. With it, a request
    // uploads for real and the uploads can be checked.
    std::shared_ptr<testing::FakeWebSocket> socket = std::make_shared<testing::FakeWebSocket>();
    std::shared_ptr<SyncClient> client;
    std::vector<std::string> pieces;
    // ZARNITH_FUZZ_VERBOSE=1 prints each message with the engine's log lines, for reading a finding.
    const bool verbose = std::getenv("ZARNITH_FUZZ_VERBOSE") != nullptr;

    // Zero settle and retry delays keep stable reads from costing wall time on every input, and
    // with the watcher off, only handleMessage changes the folder.
    Fixture() {
        SyncRuntime runtime;
        runtime.timing.stableReadSettle = Duration::zero();
        runtime.timing.stableReadRetry = Duration::zero();
        runtime.watchFolder = false;
        client = SyncClient::create(
            {sandbox.syncFolder().string(), "ws://127.0.0.1:9/ws", "fuzz", "token"},
            [this](const std::string& line) {
                std::lock_guard lock(linesMutex);
                lines.push_back(line);
            },
            [](bool) {}, [] {}, runtime);
        // The hello is sent once, through the fake socket, before any message. Its sent text is
        // then cleared, so later checks see only what the messages caused.
        run(SyncClientProbe(*client).sendHello(socket));
        socket->clearSent();
        outsideBefore = sandbox.outsideSnapshot();
        // A recipe byte indexes this list, so its order fixes what saved recipe inputs mean. It
        // holds names from the layout, the links, names outside the sync folder, absolute paths
        // into the sandbox, separators, NUL-bearing and very long names, and several spellings of
        // one name.
        pieces = {"..",
                  ".",
                  "",
                  "a.txt",
                  "docs",
                  "sub",
                  "b.txt",
                  "c.txt",
                  "empty",
                  "new.txt",
                  "new-folder",
                  "link-out",
                  "link-abs",
                  "link-file",
                  "link-parent",
                  "link-sibling",
                  "link-up",
                  "dangling",
                  "dangling-dir",
                  "loop",
                  "sync",
                  "sync2",
                  "outside",
                  "secret.txt",
                  "inner.txt",
                  "dir",
                  "top.txt",
                  "x.txt",
                  ".DS_Store",
                  "x.tmp.1",
                  "~$x",
                  "desktop.ini",
                  "caf\xc3\xa9.txt",
                  "cafe\xcc\x81.txt",
                  "CAF\xc3\x89.TXT",
                  "...",
                  "..a",
                  "a..",
                  "\\",
                  "/",
                  "..\\..",
                  "a\\b",
                  std::string(1, '\0'),
                  std::string("x\0y", 3),
                  " ",
                  "~",
                  "$HOME",
                  "%2e%2e",
                  std::string(300, 'n'),
                  std::string(4000, 'd'),
                  sandbox.parent().string(),
                  (sandbox.parent() / "outside/secret.txt").string(),
                  sandbox.syncFolder().string(),
                  "\xe2\x80\xae",
                  "Icon\r"};
    }

    // Runs one coroutine until io has no work left. restart is needed because the previous run
    // returned once io stopped. An exception leaving the coroutine, or a coroutine still suspended
    // when io runs dry, is a finding.
    template <class T>
    void run(asio::awaitable<T> work) {
        bool done = false;
        std::exception_ptr escaped;
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, auto&&...) {
            done = true;
            escaped = error;
        });
        io.restart();
        io.run();
        if (escaped) {
            try {
                std::rethrow_exception(escaped);
            } catch (const std::exception& e) {
                FUZZ_CHECK(false, std::string("an exception escaped: ") + e.what());
            }
        }
        FUZZ_CHECK(done, "the coroutine did not finish on its own");
    }
};

// Created on the first input and deleted by the atexit handler, so the sandbox folder is removed
// when the process exits normally.
Fixture* theFixture = nullptr;

Fixture& fixture() {
    if (!theFixture) {
        theFixture = new Fixture();
        // The sandbox lives in the system's temporary space; leave nothing behind on a normal exit.
        std::atexit([] { delete std::exchange(theFixture, nullptr); });
    }
    return *theFixture;
}

// Reads the recipe of a structured input; past the end every byte reads as 0.
class Recipe {
public:
    explicit Recipe(std::string_view bytes) : bytes_(bytes) {}

    // Once the recipe is used up, every choice reads 0 and falls to its first option, so even a
    // one-byte recipe builds complete messages.
    std::uint8_t byte() {
        if (bytes_.empty())
            return 0;
        const auto value = static_cast<std::uint8_t>(bytes_.front());
        bytes_.remove_prefix(1);
        return value;
    }
    // The next byte modulo count; for example, pick(4) on byte 7 gives 3.
    std::size_t pick(std::size_t count) { return byte() % count; }
    // A length byte, then up to that many raw bytes.
    std::string text(std::size_t limit) {
        // The length is the length byte modulo limit + 1, capped by what remains; with limit 24, a
        // length byte of 30 takes 30 % 25 = 5 bytes.
        const std::size_t length = std::min<std::size_t>({byte() % (limit + 1), bytes_.size()});
        std::string result(bytes_.substr(0, length));
        bytes_.remove_prefix(length);
        return result;
    }

private:
    std::string_view bytes_;
};

// Text that a WebSocket text message can carry: bytes beyond ASCII become "?" unless valid UTF-8.
std::string asUtf8(std::string text) {
    // Valid text is kept whole. Otherwise every byte of 0x80 or above becomes "?", including bytes
    // of sequences that were valid on their own.
    if (!isValidUtf8(text)) {
        for (char& c : text)
            if (static_cast<unsigned char>(c) >= 0x80)
                c = '?';
    }
    return text;
}

std::string recipePath(Recipe& recipe, const std::vector<std::string>& pieces) {
    // The repeated entries weight the choice: relative paths and a plain "/" separator come up
    // most often.
    static const char* const leads[] = {"", "", "/", "\\", "./"};
    static const char* const separators[] = {"/", "/", "/", "\\", "//", "/./"};
    std::string path = leads[recipe.pick(std::size(leads))];
    const std::size_t count = 1 + recipe.pick(4);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            path += separators[recipe.pick(std::size(separators))];
        const std::uint8_t choice = recipe.byte();
        // Bytes below 224 pick a fixed piece; with the 55 pieces, byte 60 picks index 5, "sub".
        // Bytes 224 to 255 read up to 24 raw bytes instead.
        path += choice < 224 ? pieces[choice % pieces.size()] : asUtf8(recipe.text(24));
    }
    // A byte divisible by 5 adds a trailing separator, so a file's name can also arrive looking
    // like a folder's.
    if (recipe.pick(5) == 0)
        path += "/";
    return path;
}

json::value recipePathValue(Recipe& recipe, const std::vector<std::string>& pieces) {
    // Two of the sixteen choices give a path that is not a string, a number or null.
    switch (recipe.pick(16)) {
    case 0: return 5;
    case 1: return nullptr;
    default: return json::value(recipePath(recipe, pieces));
    }
}

json::value recipeTime(Recipe& recipe) {
    // Times at and beyond the int64 edges, fractions, doubles out of range, a string, null and a
    // boolean exercise the reading of times. Case 14 equals the sandbox's fixed file time in
    // nanoseconds, 1,600,000,000 s, so it tests the tie in a put's "is the local file newer"
    // decision; the default is later.
    switch (recipe.pick(16)) {
    case 0: return 0;
    case 1: return -1;
    case 2: return 1;
    case 3: return std::int64_t{1'700'000'000'123'456'789};
    case 4: return std::int64_t{4'000'000'000'000'000'000};
    case 5: return INT64_MAX;
    case 6: return INT64_MIN;
    case 7: return UINT64_MAX;
    case 8: return 1.9;
    case 9: return 1e30;
    case 10: return -1e19;
    case 11: return "1700000000000000000";
    case 12: return nullptr;
    case 13: return true;
    case 14: return std::int64_t{1'600'000'000'000'000'000};
    default: return std::int64_t{1'650'000'000'000'000'000};
    }
}

json::object recipeMessage(Recipe& recipe, const std::vector<std::string>& pieces) {
    json::object message;
    // Kinds 0 to 3 build a put, 4 to 6 a delete, 7 and 8 a request, and 9 a message with an odd
    // type or no type.
    const std::size_t kind = recipe.pick(10);
    if (kind <= 3) {
        message["type"] = "put";
        message["path"] = recipePathValue(recipe, pieces);
        std::string content;
        // Content is empty, fixed, 70,000 bytes long, or raw recipe bytes.
        switch (recipe.pick(8)) {
        case 0: break;
        case 1: content = "received\n"; break;
        case 2: content = std::string(70'000, 'z'); break;
        default: content = recipe.text(64); break;
        }
        // The data member is malformed in five of eight cases: a "=" before a final character, a
        // trailing newline, raw text, a number, or absent.
        switch (recipe.pick(8)) {
        case 0: message["data"] = "YQ=a"; break;
        case 1: message["data"] = Base64::encode(content) + "\n"; break;
        case 2: message["data"] = asUtf8(recipe.text(32)); break;
        case 3: message["data"] = 7; break;
        case 4: break;
        default: message["data"] = Base64::encode(content); break;
        }
        if (recipe.pick(8) != 0)
            message["mtime_ns"] = recipeTime(recipe);
        // Only case 0 is the lowercase hex SHA-256 of the content; the others are its uppercase
        // form, all zeros, a number, or absent.
        switch (recipe.pick(5)) {
        case 0: message["hash"] = SyncClient::sha256Hex(content); break;
        case 1: {
            std::string upper = SyncClient::sha256Hex(content);
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            message["hash"] = upper;
            break;
        }
        case 2: message["hash"] = std::string(64, '0'); break;
        case 3: message["hash"] = 12; break;
        default: break;
        }
    } else if (kind <= 6) {
        message["type"] = "delete";
        message["path"] = recipePathValue(recipe, pieces);
        if (recipe.pick(4) == 0)
            message["delete_ns"] = recipeTime(recipe);
    } else if (kind <= 8) {
        message["type"] = "request";
        // "paths" is a single string one time in eight; otherwise it is an array of 0 to 4
        // elements, some of them numbers.
        if (recipe.pick(8) == 0) {
            message["paths"] = recipePath(recipe, pieces);
        } else {
            json::array paths;
            const std::size_t count = recipe.pick(5);
            for (std::size_t i = 0; i < count; ++i)
                paths.push_back(recipe.pick(6) == 0 ? json::value(i) : json::value(recipePath(recipe, pieces)));
            message["paths"] = std::move(paths);
        }
    } else {
        static const char* const types[] = {"PUT", "hello", "", "put ", "Delete"};
        // Values past the list give a numeric type, or, for the last value, no type member at all.
        const std::size_t odd = recipe.pick(std::size(types) + 2);
        if (odd < std::size(types))
            message["type"] = types[odd];
        else if (odd == std::size(types))
            message["type"] = 3;
        message["path"] = recipePath(recipe, pieces);
    }
    return message;
}

json::value recipeVersion(Recipe& recipe) {
    // Edge versions: 0, -1, the largest and one past it, INT64_MAX, the float 1.0, a string, a
    // boolean and null; otherwise 1 to 256.
    switch (recipe.pick(12)) {
    case 0: return 0;
    case 1: return -1;
    case 2: return Messages::largestVersion;
    case 3: return Messages::largestVersion + 1;
    case 4: return INT64_MAX;
    case 5: return 1.0;
    case 6: return "3";
    case 7: return true;
    case 8: return nullptr;
    default: return 1 + recipe.byte();
    }
}

json::value recipeExtensions(Recipe& recipe) {
    // One time in eight, the extensions come as an array and not an object.
    if (recipe.pick(8) == 0)
        return json::array{"versions"};
    static const char* const names[] = {"versions", "versions", "blocks", "Versions", "", "a_b", "x-1", "1st"};
    json::object extensions;
    const std::size_t count = recipe.pick(5);
    for (std::size_t i = 0; i < count; ++i) {
        // Names include a duplicate of a valid one, a case variant, an empty name, a 33-character
        // name and raw text; revisions include 0, one past the maximum, and the string "1".
        const std::size_t name = recipe.pick(std::size(names) + 2);
        const std::string key = name < std::size(names)    ? std::string(names[name])
                                : name == std::size(names) ? std::string(33, 'n')
                                                           : asUtf8(recipe.text(8));
        switch (recipe.pick(6)) {
        case 0: extensions[key] = 0; break;
        case 1: extensions[key] = Extensions::maxRevision + 1; break;
        case 2: extensions[key] = "1"; break;
        default: extensions[key] = 1 + recipe.pick(3); break;
        }
    }
    return extensions;
}

// One of the extension's messages, or a message of today's with a version member added.
json::object recipeExtensionMessage(Recipe& recipe, const std::vector<std::string>& pieces) {
    switch (recipe.pick(6)) {
    case 0:
    case 1: {
        json::object message = recipeMessage(recipe, pieces);
        // One time in four the member is "replaces"; otherwise it is "version".
        message[recipe.pick(4) == 0 ? "replaces" : "version"] = recipeVersion(recipe);
        return message;
    }
    case 2: {
        json::object message{{"type", "recorded"}, {"path", recipePathValue(recipe, pieces)}};
        if (recipe.pick(8) != 0)
            message["version"] = recipeVersion(recipe);
        if (recipe.pick(8) != 0)
            message["mtime_ns"] = recipeTime(recipe);
        // Form 0 gives a 64-character uppercase hash, form 1 the hash of empty content, form 2
        // that hash together with deleted true, forms 3 and 4 deleted true alone, and form 5
        // deleted false alone.
        const std::size_t form = recipe.pick(6);
        if (form <= 2)
            message["hash"] = form == 0 ? json::value(std::string(64, 'A')) : json::value(SyncClient::sha256Hex(""));
        if (form >= 2)
            message["deleted"] = form == 5 ? json::value(false) : json::value(true);
        return message;
    }
    default: {
        static const char* const types[] = {"offer", "agreed", "take"};
        json::object message{{"type", types[recipe.pick(std::size(types))]}};
        if (recipe.pick(8) != 0)
            message["extensions"] = recipeExtensions(recipe);
        if (recipe.pick(4) == 0)
            message["known"] = json::object{{recipePath(recipe, pieces), recipeVersion(recipe)}};
        return message;
    }
    }
}

std::vector<std::string> messagesOf(std::string_view input, const std::vector<std::string>& pieces) {
    // Any other first byte, or an empty input, is passed on whole as one message.
    if (input.empty() || (input.front() != '\x01' && input.front() != '\x02'))
        return {std::string(input)};
    const bool withExtension = input.front() == '\x02';
    Recipe recipe(input.substr(1));
    std::vector<std::string> messages;
    const std::size_t count = 1 + recipe.pick(4);
    for (std::size_t i = 0; i < count; ++i) {
        // With 0x02, each message is one of the extension's with an even chance.
        const bool extension = withExtension && recipe.pick(2) == 0;
        messages.push_back(
            json::serialize(extension ? recipeExtensionMessage(recipe, pieces) : recipeMessage(recipe, pieces)));
    }
    return messages;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::optional<std::string> stringMember(const json::object& object, std::string_view key) {
    // Returns nothing when the member is missing or not a string, so callers can compare the
    // result with a literal directly.
    const json::value* value = object.if_contains(key);
    if (!value || !value->is_string())
        return std::nullopt;
    return std::string(value->get_string());
}

// What the protocol's readers take from a server's message is of the form the protocol gives, and
// reads back the same once written.
void checkExtensionReading(const json::object& message) {
    if (const auto version = Messages::readVersion(message))
        FUZZ_CHECK(*version >= 1 && *version <= Messages::largestVersion, std::to_string(*version));
    if (const auto state = Messages::readRecorded(message)) {
        FUZZ_CHECK(PathRules::isAcceptedFromServer(state->path), state->path);
        FUZZ_CHECK(!state->hash || Messages::isContentHash(*state->hash), state->path);
        const std::string written = Messages::recorded(*state);
        // The written text must parse to an object, and reading it again must give back the same
        // state.
        const json::value again = json::parse(written);
        const auto reread = Messages::readRecorded(again.as_object());
        FUZZ_CHECK(reread && *reread == *state, written);
    }
    if (const auto offered = Extensions::read(message)) {
        FUZZ_CHECK(offered->size() <= Extensions::maxExtensions, std::to_string(offered->size()));
        for (const auto& [name, revision] : *offered)
            FUZZ_CHECK(Extensions::isName(name) && revision >= 1 && revision <= Extensions::maxRevision, name);
    }
}

// The messages that only a peer which agreed to the extension acts on.
bool isAgreementOnly(const std::optional<std::string>& type) {
    // A missing or non-string type is nullopt, which equals none of these.
    return type == "agreed" || type == "recorded" || type == "take";
}

// The extension's own messages, as opposed to today's with a version member added.
bool isExtensionOwn(const std::string& text) {
    // Versioned puts and deletes are left out: they are today's messages and may still change the
    // folder.
    boost::system::error_code error;
    const json::value parsed = json::parse(text, error);
    const json::object* object = error ? nullptr : parsed.if_object();
    const std::optional<std::string> type = object ? stringMember(*object, "type") : std::nullopt;
    return type == "offer" || isAgreementOnly(type);
}

// What the engine said it did to the folder, or sent, must be so.
void checkOutcome(Fixture& f, const std::string& text) {
    // An "Internal error" line is a finding, whatever the message was.
    for (const std::string& line : f.lines)
        FUZZ_CHECK(!line.starts_with("Internal error"), line);
    boost::system::error_code error;
    const json::value parsed = json::parse(text, error);
    const json::object* message = error ? nullptr : parsed.if_object();
    const std::optional<std::string> type = message ? stringMember(*message, "type") : std::nullopt;
    const std::optional<std::string> path = message ? stringMember(*message, "path") : std::nullopt;
    const std::filesystem::path& root = f.sandbox.syncFolder();
    if (message)
        checkExtensionReading(*message);
    // isAgreementOnly holds only when type has a value, so *type is set in the check below.
    if (isAgreementOnly(type))
        FUZZ_CHECK(hasLine(f.lines, "Ignored server message type: " + *type), *type + " acted on without agreement");

    // Only a logged "Received" naming this exact path string is checked. walkBeneath follows no
    // link, so a file reached only through a link fails regularFile.
    if (type == "put" && path && hasLine(f.lines, "Received " + *path)) {
        const WalkResult found = walkBeneath(root, *path);
        FUZZ_CHECK(found.regularFile, "no regular file after \"Received " + *path + "\"");
        const std::optional<std::string> data = stringMember(*message, "data");
        // A data member that is missing or fails to decode also fails this check.
        FUZZ_CHECK(data && Base64::decode(*data) == found.bytes, "wrong content after \"Received " + *path + "\"");
    }
    if (type == "delete" && path && hasLine(f.lines, "Deleted remote " + *path)) {
        const WalkResult found = walkBeneath(root, *path);
        // throughLink is checked as well: a path that still passes through a link leads somewhere,
        // even though present is false.
        FUZZ_CHECK(!found.present && !found.throughLink, "something is left after \"Deleted remote " + *path + "\"");
    }

    std::vector<std::string> requested;
    // message is non-null here, since type has a value only when parsing gave an object. A "paths"
    // that is a single string adds nothing and so permits no upload.
    if (type == "request") {
        if (const json::value* paths = message->if_contains("paths"); paths && paths->is_array())
            for (const json::value& element : paths->get_array())
                if (element.is_string())
                    requested.emplace_back(element.get_string());
    }
    // sent() holds only this message's sends because it was cleared before handling, and each
    // upload is one send.
    FUZZ_CHECK(f.socket->sent().size() <= requested.size(), "more uploads than requested paths");
    for (const std::string& sentText : f.socket->sent()) {
        const json::value sent = json::parse(sentText, error);
        FUZZ_CHECK(!error && sent.is_object(), "an upload that is not a JSON object: " + sentText.substr(0, 200));
        const json::object& put = sent.get_object();
        const std::optional<std::string> sentPath = stringMember(put, "path");
        const std::optional<std::string> data = stringMember(put, "data");
        const std::optional<std::string> hash = stringMember(put, "hash");
        FUZZ_CHECK(stringMember(put, "type") == "put" && sentPath && data && hash, "a malformed upload");
        FUZZ_CHECK(std::find(requested.begin(), requested.end(), *sentPath) != requested.end(),
                   "an upload of a path that was not requested: " + *sentPath);
        const std::optional<std::string> bytes = Base64::decode(*data);
        FUZZ_CHECK(bytes && SyncClient::sha256Hex(*bytes) == *hash, "upload data and hash disagree: " + *sentPath);
        // The uploaded bytes must be what now lies at the path, walked without links, so bytes
        // read through a link or from outside the folder fail here.
        const WalkResult found = walkBeneath(root, *sentPath);
        FUZZ_CHECK(found.regularFile && found.bytes == *bytes,
                   "uploaded bytes that are not those of a file in the sync folder: " + *sentPath);
    }
}

// The links laid out inside the sync folder may be removed or replaced, never made to point
// elsewhere; the engine makes no links; no temporary file of a put is left behind.
void checkSyncFolder(const Fixture& f, const std::string& pidSuffix) {
    for (const auto& [name, item] : listTree(f.sandbox.syncFolder())) {
        // A put's temporary files carry ".tmp.<pid>"; any name that still contains it after all
        // the messages is a finding.
        FUZZ_CHECK(name.find(pidSuffix) == std::string::npos, "a temporary file was left behind: " + name);
        if (!item.starts_with("link "))
            continue;
        const auto laid = f.sandbox.links().find(name);
        // A listed link must be one from the layout with its first target; a removed link is
        // simply not listed, so it passes.
        FUZZ_CHECK(laid != f.sandbox.links().end() && item == "link " + laid->second,
                   "a link changed: " + name + " " + item);
    }
}

void checkOutside(const Fixture& f) {
    const std::map<std::string, std::string> now = f.sandbox.outsideSnapshot();
    if (now == f.outsideBefore)
        return;
    // Every difference is printed before failing, so the report shows which sentinel changed and
    // how.
    for (const auto& [name, before] : f.outsideBefore) {
        const auto after = now.find(name);
        if (after == now.end())
            std::fprintf(stderr, "outside: %s removed (was %s)\n", name.c_str(), before.c_str());
        else if (after->second != before)
            std::fprintf(stderr, "outside: %s changed\n  was %s\n  now %s\n", name.c_str(), before.c_str(),
                         after->second.c_str());
    }
    for (const auto& [name, after] : now)
        if (!f.outsideBefore.contains(name))
            std::fprintf(stderr, "outside: %s appeared: %s\n", name.c_str(), after.c_str());
    FUZZ_CHECK(false, "something outside the sync folder changed");
}

}  // namespace
}  // namespace zarnith::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarnith::fuzzing;
    Fixture& f = fixture();
    // Computed once, since the pid stays the same for the whole process.
    static const std::string pidSuffix = ".tmp." + std::to_string(getpid());
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::string& text : messagesOf(input, f.pieces)) {
        // Logs and sends are cleared per message, so each outcome is checked on its own, while the
        // folder's state carries over between the messages of one input.
        f.lines.clear();
        f.socket->clearSent();
        // A copy is kept because text is moved into handleMessage.
        const std::string copy = text;
        const bool negotiation = isExtensionOwn(copy);
        // The tree is listed beforehand only for the extension's own messages, which must leave
        // the folder exactly as it was.
        const auto treeBefore = negotiation ? listTree(f.sandbox.syncFolder()) : std::map<std::string, std::string>();
        f.run(zarnith::SyncClientProbe(*f.client).handleMessage(std::move(text), f.task));
        if (negotiation) {
            FUZZ_CHECK(listTree(f.sandbox.syncFolder()) == treeBefore, "the folder changed for " + copy.substr(0, 200));
            for (const std::string& sent : f.socket->sent())
                FUZZ_CHECK(!sent.starts_with(R"({"type":"put")"), "an upload for " + copy.substr(0, 200));
        }
        if (f.verbose) {
            std::fprintf(stderr, "message: %s\n", copy.substr(0, 300).c_str());
            for (const std::string& line : f.lines)
                std::fprintf(stderr, "  log: %s\n", line.c_str());
            for (const std::string& sent : f.socket->sent())
                std::fprintf(stderr, "  sent: %s\n", sent.substr(0, 200).c_str());
        }
        checkOutcome(f, copy);
    }
    // The folder and outside checks run once, on the state left after all of the input's messages.
    checkSyncFolder(f, pidSuffix);
    checkOutside(f);
    // Called with an empty argument before the folder is reset, so the next input starts from the
    // same engine bookkeeping and the same layout, times included.
    zarnith::SyncClientProbe(*f.client).restoreBookkeeping({});
    f.sandbox.resetSyncFolder();
    return 0;
}
