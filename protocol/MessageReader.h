#pragma once

#include <cstddef>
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
// file is never in memory as text, as parsed text and as bytes together.
struct ParsedMessage {
    boost::json::value json;  // the top-level "data" string, when there is one, stands here empty
    // The decoded top-level "data" with its hash: nothing when it is missing, not a string or not
    // valid base64.
    std::optional<FileContent> data;
};

// Parses one message from the pieces of its text as they arrive. Duplicate keys keep the last
// value and errors are those of boost::json::parse, so reading in pieces and reading the whole
// text agree.
class MessageReader final : public MessageSink {
public:
    MessageReader();
    ~MessageReader() override;
    MessageReader(const MessageReader&) = delete;
    MessageReader& operator=(const MessageReader&) = delete;

    void append(std::string_view part, std::size_t remaining) override;
    // The message, or the parse error; call once, after the last piece.
    Result<ParsedMessage> finish();

    static Result<ParsedMessage> read(std::string_view text);

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
    std::error_code error_;
};

}  // namespace zarnith
