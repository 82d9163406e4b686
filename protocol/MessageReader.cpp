// SPDX-License-Identifier: Apache-2.0
#include "protocol/MessageReader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "protocol/Base64.h"
#include "protocol/Sha256.h"

namespace zarnith {
namespace {

namespace json = boost::json;

// The parser's events build the value as boost::json::parser would, except for the top-level
// object's "data" string, which goes to the base64 decoder piece by piece.
class Handler {
public:
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    Handler() { stack.reset(); }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) {
        enter();
        if (depth == 1)
            isTopLevelObject = true;
        return true;
    }
    bool on_object_end(std::size_t n, json::error_code&) {
        stack.push_object(n);
        --depth;
        return true;
    }
    bool on_array_begin(json::error_code&) {
        enter();
        return true;
    }
    bool on_array_end(std::size_t n, json::error_code&) {
        stack.push_array(n);
        --depth;
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        noteKeyPart(s);
        stack.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t n, json::error_code&) {
        stack.push_key(s);
        // `n` counts the whole key, parts included; only a top-level key of four characters can
        // be "data", and its earlier parts were short enough to note.
        if (isTopLevelObject && depth == 1)
            nextIsData = n == 4 && keyStart + std::string(s) == "data";
        keyStart.clear();
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (nextIsData)
            decodeData(s);
        else
            stack.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        if (nextIsData) {
            decodeData(s);
            finishData();
            stack.push_string({});
        } else {
            stack.push_string(s);
        }
        nextIsData = false;
        return true;
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        return scalar([&] { stack.push_int64(i); });
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        return scalar([&] { stack.push_uint64(u); });
    }
    bool on_double(double d, json::string_view, json::error_code&) {
        return scalar([&] { stack.push_double(d); });
    }
    bool on_bool(bool b, json::error_code&) {
        return scalar([&] { stack.push_bool(b); });
    }
    bool on_null(json::error_code&) {
        return scalar([&] { stack.push_null(); });
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

    void noteKeyPart(json::string_view s) {
        if (isTopLevelObject && depth == 1 && keyStart.size() + s.size() <= 4)
            keyStart.append(s.data(), s.size());
    }

    json::value_stack stack;
    std::optional<FileContent> data;
    std::size_t expectedSize = 0;  // of the message, as far as known: room for the decoded data
    DataSinkFactory makeSink;
    std::shared_ptr<DataSink> sink;
    std::error_code writeError;

private:
    void enter() {
        // A container as the value of "data" is not data; a later "data" key may still be.
        if (nextIsData) {
            dropData();
            nextIsData = false;
        }
        ++depth;
    }
    template <class Push>
    bool scalar(Push push) {
        if (nextIsData) {
            dropData();
            nextIsData = false;
        }
        push();
        return true;
    }
    void dropData() {
        data.reset();
        sink.reset();
        writeError.clear();
    }
    void decodeData(json::string_view s) {
        if (!decoder) {
            // A later "data" replaces an earlier one, as the parsed object would have it.
            dropData();
            decoder.emplace();
            hashed = 0;
            if (!makeSink) {
                decoder->reserve(expectedSize);
            } else if (Result<std::shared_ptr<DataSink>> made = makeSink()) {
                sink = std::move(*made);
            } else {
                writeError = made.error();
            }
        }
        decoder->append(std::string_view(s.data(), s.size()));
        if (makeSink) {
            passOn(decoder->decoded());
            decoder->clearDecoded();
        } else {
            hashNewBytes(decoder->decoded());
        }
    }
    // With a sink, decoded bytes are hashed and written at once and held no longer. After a
    // failed write the rest is still hashed, so the message is read to its end as usual.
    void passOn(std::string_view decoded) {
        digest.update(decoded);
        if (sink && !writeError && !decoded.empty())
            writeError = sink->write(decoded);
    }
    // Each piece is hashed as soon as it is decoded, while it is still in the cache.
    void hashNewBytes(std::string_view decoded) {
        // A decoder that has failed holds nothing more; its data is dropped at the end.
        if (decoded.size() > hashed) {
            digest.update(decoded.substr(hashed));
            hashed = decoded.size();
        }
    }
    void finishData() {
        std::optional<std::string> bytes = decoder->finish();
        decoder.reset();
        if (!bytes) {
            digest.finish();
            dropData();
            return;
        }
        if (makeSink) {
            passOn(*bytes);
            data = FileContent{{}, digest.finish()};
            return;
        }
        hashNewBytes(*bytes);
        data = FileContent{std::move(*bytes), digest.finish()};
    }

    std::size_t depth = 0;
    bool isTopLevelObject = false;
    bool nextIsData = false;
    std::string keyStart;
    std::optional<Base64::Decoder> decoder;
    Sha256 digest;
    std::size_t hashed = 0;
};

}  // namespace

struct MessageReader::Parser : json::basic_parser<Handler> {
    Parser() : json::basic_parser<Handler>(json::parse_options()) {}
};

MessageReader::MessageReader() : parser_(std::make_unique<Parser>()) {}
MessageReader::MessageReader(DataSinkFactory makeSink) : MessageReader() {
    parser_->handler().makeSink = std::move(makeSink);
}
MessageReader::~MessageReader() = default;

void MessageReader::append(std::string_view part, std::size_t remaining) {
    if (error_)
        return;
    Handler& handler = parser_->handler();
    if (handler.expectedSize == 0)
        handler.expectedSize = part.size() + remaining;
    json::error_code error;
    const std::size_t used = parser_->write_some(true, part.data(), part.size(), error);
    if (!error && used < part.size())
        error = json::error::extra_data;
    error_ = error;
}

Result<ParsedMessage> MessageReader::finish() {
    if (!error_) {
        json::error_code error;
        parser_->write_some(false, nullptr, 0, error);
        error_ = error;
    }
    if (error_)
        return error_;
    Handler& handler = parser_->handler();
    return ParsedMessage{handler.stack.release(), std::move(handler.data), std::move(handler.sink), handler.writeError};
}

Result<ParsedMessage> MessageReader::read(std::string_view text, DataSinkFactory makeSink) {
    MessageReader reader(std::move(makeSink));
    reader.append(text, 0);
    return reader.finish();
}

}  // namespace zarnith
