// SPDX-License-Identifier: Apache-2.0
#include "server/ServerLog.h"

#include <atomic>
#include <cstdio>

namespace zarnith::server::ServerLog {
namespace {

// On by default; only a flag, so relaxed ordering suffices.
std::atomic<bool> enabled{true};

// An empty value is quoted so that it shows as key="", and spaces, control bytes, quotes,
// backslashes and '=' are quoted so that a line still splits cleanly into key=value fields.
bool needsQuotes(std::string_view value) {
    if (value.empty())
        return true;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || c == '"' || c == '\\' || c == '=')
            return true;
    }
    return false;
}

void appendValue(std::string& line, std::string_view value) {
    if (!needsQuotes(value)) {
        line += value;
        return;
    }
    line += '"';
    // Quotes and backslashes get a backslash, control bytes become \xHH (a tab is \x09), and bytes
    // from 0x80 up pass through unchanged.
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            line += '\\';
            line += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            line += "\\x";
            line += hex[byte >> 4];
            line += hex[byte & 0x0f];
        } else {
            line += c;
        }
    }
    line += '"';
}

}  // namespace

// Yields the name, then " key=value" for each field in order, e.g. `commit space=a path="my
// file"`.
std::string format(std::string_view name, std::initializer_list<Field> fields) {
    std::string line(name);
    for (const auto& [key, value] : fields) {
        line += ' ';
        line += key;
        line += '=';
        appendValue(line, value);
    }
    return line;
}

void event(std::string_view name, std::initializer_list<Field> fields) {
    if (!enabled.load(std::memory_order_relaxed))
        return;
    std::string line = format(name, fields);
    line += '\n';
    // One write per line, so that lines from several threads never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// A null pointer logs nothing; an exception not derived from std::exception is still logged,
// without its details.
void reportEscape(std::exception_ptr escaped) {
    if (!escaped)
        return;
    try {
        std::rethrow_exception(escaped);
    } catch (const std::exception& error) {
        event("bug", {{"what", error.what()}});
    } catch (...) {
        event("bug", {{"what", "unknown exception"}});
    }
}

void setEnabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

}  // namespace zarnith::server::ServerLog
