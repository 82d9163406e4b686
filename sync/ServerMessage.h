#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "sync/FileContent.h"
#include "sync/Result.h"
#include "sync/WebSocket.h"

namespace zarnith {

// A server message as read. A put's file arrives as the base64 "data" string of the top-level
// object; it is decoded and hashed while the message is read and held only as bytes, so a large
// file is never in memory as text, as parsed text and as bytes together.
struct ServerMessage {
    boost::json::value json;  // the top-level "data" string, when there is one, stands here empty
    // The decoded top-level "data" with its hash: nothing when it is missing, not a string or not
    // valid base64.
    std::optional<FileContent> data;
};

// Parses one message from the pieces of its text as they arrive. Duplicate keys keep the last
// value and errors are those of boost::json::parse, so reading in pieces and reading the whole
// text agree.
class ServerMessageReader final : public MessageSink {
public:
    ServerMessageReader();
    ~ServerMessageReader() override;
    ServerMessageReader(const ServerMessageReader&) = delete;
    ServerMessageReader& operator=(const ServerMessageReader&) = delete;

    void append(std::string_view part, std::size_t remaining) override;
    // The message, or the parse error; call once, after the last piece.
    Result<ServerMessage> finish();

    static Result<ServerMessage> read(std::string_view text);

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
    std::error_code error_;
};

}  // namespace zarnith
