// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "protocol/FileContent.h"
#include "protocol/Result.h"
#include "protocol/MessageStream.h"

namespace zarnith {

// A message as read. A put's file arrives as the base64 "data" string of the top-level
// object; it is decoded and hashed while the message is read and held only as bytes, so a large
// file is never in memory as text, as parsed text and as bytes together. A reader given a sink
// factory does not hold the bytes at all: they go to a sink as they are decoded.
struct ParsedMessage {
    boost::json::value json;  // the top-level "data" string, when there is one, stands here empty
    // The decoded top-level "data" with its hash: nothing when it is missing, not a string or not
    // valid base64. With a sink, the bytes stay empty.
    std::optional<FileContent> data;
    // With a sink factory: the sink that took `data`, and the error that stopped its writing, if
    // one did (the sink then holds only part of the data).
    std::shared_ptr<DataSink> dataSink = nullptr;
    std::error_code dataWriteError = {};
};

// Makes the sink for the data of one message. Called when the data begins; a message that
// names "data" again replaces the first sink with a new one.
using DataSinkFactory = std::function<Result<std::shared_ptr<DataSink>>()>;

// Parses one message from the pieces of its text as they arrive. Duplicate keys keep the last
// value and errors are those of boost::json::parse, so reading in pieces and reading the whole
// text agree.
class MessageReader final : public MessageSink {
public:
    MessageReader();
    explicit MessageReader(DataSinkFactory makeSink);
    ~MessageReader() override;
    MessageReader(const MessageReader&) = delete;
    MessageReader& operator=(const MessageReader&) = delete;

    void append(std::string_view part, std::size_t remaining) override;
    // The message, or the parse error; call once, after the last piece.
    Result<ParsedMessage> finish();

    static Result<ParsedMessage> read(std::string_view text, DataSinkFactory makeSink = {});

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
    std::error_code error_;
};

}  // namespace zarnith
