// SPDX-License-Identifier: Apache-2.0
#include "protocol/PathKey.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace zarnith {
namespace {

// ASCII returns at once without calling utf8proc; when utf8proc_map reports an error, such as for
// invalid UTF-8, the input comes back unchanged.
std::string normalised(std::string_view text, int form) {
    if (isAscii(text))
        return std::string(text);
    utf8proc_uint8_t* mapped = nullptr;
    const auto length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | form));
    if (length < 0)
        return std::string(text);
    // utf8proc_map allocates the result with malloc, so it is released with free once copied into
    // the string.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
    return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

}  // namespace

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string canonicalForm(std::string_view text) { return normalised(text, UTF8PROC_COMPOSE); }

std::string decomposedForm(std::string_view text) { return normalised(text, UTF8PROC_DECOMPOSE); }

// Byte-equal texts match without normalising; two different ASCII texts cannot match, since ASCII
// is its own NFC.
bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b)
        return true;
    if (isAscii(a) && isAscii(b))
        return false;
    return canonicalForm(a) == canonicalForm(b);
}

// The character right after the folder's text must be "/": with folder "a/" and path "a/b" it is
// "b", so the result is false, which is why callers trim.
bool isSameOrBelow(std::string_view path, std::string_view folder) {
    // "/" never takes part in composition, so the NFC form of "folder/rest" is NFC(folder) + "/" + NFC(rest).
    const std::string p = canonicalForm(path);
    const std::string f = canonicalForm(folder);
    return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
}

// An empty or all-slash text gives an empty view; the result points into the given text.
std::string_view trimSlashes(std::string_view text) {
    const auto first = text.find_first_not_of('/');
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of('/') - first + 1);
}

// Hashes the NFC form so that spellings CanonicalEqual treats as one land in the same bucket;
// ASCII skips the copy, since it is already in NFC.
std::size_t CanonicalHash::operator()(std::string_view text) const {
    if (isAscii(text))
        return std::hash<std::string_view>{}(text);
    return std::hash<std::string>{}(canonicalForm(text));
}

}  // namespace zarnith
