// SPDX-License-Identifier: Apache-2.0
#include "sync/SyncClient.h"

#include <boost/json/error.hpp>
#include <boost/json/value.hpp>

#include "protocol/MessageReader.h"

namespace zarnith {
namespace {

// A server message's top level must be an object or an array; a bare value is a parse failure.
std::error_code topLevelError() { return make_error_code(boost::json::error::syntax); }

}  // namespace

// Reads the text into a parsed message, with any file data going to staging sinks. The text's
// buffer is then released before the awaited handling, so a large message's memory is not held
// while it is applied.
asio::awaitable<void> SyncClient::handleMessage(std::string text, TaskControl& task) {
    auto read = MessageReader::read(text, stagingSinks());
    std::string().swap(text);
    co_await handleParsedMessage(std::move(read), task);
}

// The message is checked in three steps, each logging and dropping it on failure: the parse
// result, then the top-level shape, then a string "type" field.
asio::awaitable<void> SyncClient::handleParsedMessage(Result<ParsedMessage> read, TaskControl& task) {
    if (!read) {
        log("Ignored bad server message: " + read.error().message());
        co_return;
    }
    const boost::json::value& parsed = read->json;
    if (!parsed.is_object() && !parsed.is_array()) {
        log("Ignored bad server message: " + topLevelError().message());
        co_return;
    }
    // An array passes the shape check but has no object here, so it ends as "malformed" below.
    const boost::json::object* message = parsed.if_object();
    const boost::json::value* type = message ? message->if_contains("type") : nullptr;
    if (!type || !type->is_string()) {
        log("Ignored malformed server message.");
        co_return;
    }

    const std::string_view kind = type->get_string();
    std::error_code failure;
    if (kind == "put") {
        std::optional<IncomingFile> incoming;
        if (read->data) {
            // If the sink is not a StagedFile, the cast gives null. With no write error recorded,
            // io_error is set instead, so applyPut sees a failure rather than a missing file.
            incoming = IncomingFile{std::dynamic_pointer_cast<StagedFile>(read->dataSink), std::move(read->data->hash),
                                    read->dataWriteError};
            if (!incoming->staged && !incoming->stagingError)
                incoming->stagingError = make_error_code(std::errc::io_error);
        }
        failure = applyPut(*message, std::move(incoming));
    } else if (kind == "delete") {
        failure = applyDelete(*message);
    } else if (kind == "request") {
        const boost::json::value* paths = message->if_contains("paths");
        // A "paths" that is missing or not an array is ignored without a log line. Non-string
        // elements are dropped.
        if (paths && paths->is_array()) {
            std::vector<std::string> named;
            for (const auto& element : paths->get_array()) {
                if (element.is_string())
                    named.emplace_back(element.get_string());
            }
            // Answered whole before the next message is read, the files in the order their reads settle.
            const PutFiles putFiles = sizesOf(named);
            UploadBatch uploads(activity, putFiles);
            // Every named path is sent, whatever its state. Each finished file, sent or not, is
            // marked done in the batch.
            co_await sendPuts(
                putFiles, task, PutMode::always, [](const std::string&) { return true; },
                [&](const std::string& rel, bool) { uploads.done(rel); });
        }
    } else {
        log("Ignored server message type: " + std::string(kind));
    }
    // Only put and delete set a failure. Unknown types are logged above and not counted as bad.
    if (failure)
        log("Ignored bad server message: " + describe(failure));
}

}  // namespace zarnith
