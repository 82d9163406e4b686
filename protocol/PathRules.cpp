// SPDX-License-Identifier: Apache-2.0
#include "protocol/PathRules.h"

#include <algorithm>

#include <utf8proc.h>

#include "protocol/PathKey.h"
#include "protocol/PathUtil.h"

namespace zarnith {
namespace {

// Full Unicode lowercasing. The one unconditional mapping that differs from the simple per-letter
// one is U+0130 (capital I with dot above), which becomes "i" and a combining dot; the conditional
// ones (final sigma, language rules) never turn a name into one of the ASCII names compared with.
// Text that is not UTF-8 has its ASCII letters folded and the rest kept.
std::string lowercased(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto remaining = static_cast<utf8proc_ssize_t>(text.size());
    while (remaining > 0) {
        if (*bytes < 0x80) {
            result.push_back(static_cast<char>(*bytes >= 'A' && *bytes <= 'Z' ? *bytes + ('a' - 'A') : *bytes));
            ++bytes;
            --remaining;
            continue;
        }
        utf8proc_int32_t codepoint = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &codepoint);
        if (length < 0) {
            result.push_back(static_cast<char>(*bytes));
            ++bytes;
            --remaining;
            continue;
        }
        utf8proc_uint8_t encoded[8];
        if (codepoint == 0x130) {
            result += "i\xcc\x87";
        } else {
            const auto written = utf8proc_encode_char(utf8proc_tolower(codepoint), encoded);
            result.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(written));
        }
        bytes += length;
        remaining -= length;
    }
    return result;
}

// `literal` is lowercase ASCII.
bool equalsIgnoringAsciiCase(std::string_view text, std::string_view literal) {
    return text.size() == literal.size() && std::equal(text.begin(), text.end(), literal.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + ('a' - 'A')) : a) == b;
           });
}

std::string_view lastComponent(std::string_view path) {
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool PathRules::shouldIgnore(std::string_view pathOrName) {
    const std::string_view name = lastComponent(pathOrName);
    if (name.empty())
        return true;
    if (name.find(".tmp.") != std::string_view::npos || name.starts_with("~$") || name == ".DS_Store" ||
        name == "Icon\r")
        return true;
    // Every scan asks this of every file, so ASCII names (nearly all) are folded in place.
    std::string folded;
    if (!isAscii(name))
        folded = lowercased(name);
    const std::string_view lower = folded.empty() ? name : std::string_view(folded);
    const auto isNoCase = [&](std::string_view text, std::string_view literal) {
        return folded.empty() ? equalsIgnoringAsciiCase(text, literal) : text == literal;
    };
    if (isNoCase(lower, "desktop.ini") || isNoCase(lower, "zarnith-folder.ico"))
        return true;
    // A name whose only "." is its first character, such as ".swp", has that text as its
    // extension too: the rule reads the same for every name.
    const std::size_t dot = lower.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    const std::string_view extension = lower.substr(dot + 1);
    return isNoCase(extension, "dwl") || isNoCase(extension, "dwl2") || isNoCase(extension, "swp");
}

std::vector<std::string> PathRules::components(std::string_view relative) {
    std::vector<std::string> pieces;
    std::string piece;
    auto flush = [&] {
        if (!piece.empty() && piece != ".")
            pieces.push_back(piece);
        piece.clear();
    };
    for (const char c : relative) {
        if (c == '/' || c == '\\')
            flush();
        else
            piece.push_back(c);
    }
    flush();
    return pieces;
}

bool PathRules::namesIgnoredItem(std::string_view path) {
    if (shouldIgnore(path))
        return true;
    const std::vector<std::string> names = components(path);
    return !names.empty() && shouldIgnore(names.back());
}

bool PathRules::isAcceptedFromServer(std::string_view path) {
    return !namesIgnoredItem(path) && PathUtil::safeFileURL("/sync", path).ok();
}

}  // namespace zarnith
