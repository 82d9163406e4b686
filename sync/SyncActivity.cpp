// SPDX-License-Identifier: Apache-2.0
#include "sync/SyncActivity.h"

namespace zarnith {
namespace {

constexpr std::string_view marker = " (conflict ";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// " YYYY-MM-DD HHMMSS" (18 characters) at the start of `text`.
bool isStamp(std::string_view text) {
    constexpr std::string_view shape = " dddd-dd-dd dddddd";
    if (text.size() < shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !isDigit(text[i]) : text[i] != shape[i])
            return false;
    }
    return true;
}

// The closing bracket of " (conflict DEVICE STAMP)" at `close`, the marker before it.
bool closesConflictName(std::string_view name, std::size_t open, std::size_t close) {
    constexpr std::size_t stampLength = 18;
    if (close >= name.size() || name[close] != ')')
        return false;
    // The device name between the marker and the stamp is at least one character.
    if (close < open + marker.size() + 1 + stampLength)
        return false;
    return isStamp(name.substr(close - stampLength, stampLength));
}

}  // namespace

bool isConflictCopyPath(std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    const std::size_t open = name.find(marker);
    if (open == std::string_view::npos || name.empty())
        return false;
    // The extension, when there was one, follows the bracket: from the last dot, none inside it.
    // The device name may hold dots of its own, so the name without an extension is tried too.
    const std::size_t dot = name.rfind('.');
    return closesConflictName(name, open, name.size() - 1) ||
           (dot != std::string_view::npos && dot > 0 && closesConflictName(name, open, dot - 1));
}

}  // namespace zarnith
