// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zarnith {

// Relative paths compare as Unicode text under canonical equivalence: "é" written precomposed
// (U+00E9) and decomposed (e + U+0301) are one path.
//
// How the original spelling is kept: a PathMap stores each key in the spelling under which it was
// first entered (as found on disk, or as the server sent it) and finds it by any canonically
// equivalent spelling; assigning through another spelling changes the value, not the stored key.
// Messages and log lines therefore carry the text that the engine received or listed, never a
// normalised copy, while every lookup, comparison and prefix test works on the NFC form.
// Text that is not valid UTF-8 has no canonical form and compares byte for byte.

// Plain ASCII has no other spelling worth looking for: it is its own NFC and NFD form.
bool isAscii(std::string_view text);

// The NFC form of the text; ASCII and invalid UTF-8 come back unchanged.
std::string canonicalForm(std::string_view text);

// The NFD form, the other spelling that file systems and keyboards commonly produce; ASCII and
// invalid UTF-8 come back unchanged.
std::string decomposedForm(std::string_view text);

bool canonicallyEqual(std::string_view a, std::string_view b);

// True when `path` equals `folder` or lies below it ("docs" covers "docs/a/b.txt", not "docs2/a").
// Both are compared as given: callers trim separators where their rule says so.
bool isSameOrBelow(std::string_view path, std::string_view folder);

// The text without any "/" at either end.
std::string_view trimSlashes(std::string_view text);

struct CanonicalHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const;
};

struct CanonicalEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return canonicallyEqual(a, b); }
};

template <class Value>
using PathMap = std::unordered_map<std::string, Value, CanonicalHash, CanonicalEqual>;

// Relative path to modification time in nanoseconds since 1970 (signed 64-bit).
using Manifest = PathMap<std::int64_t>;

// Relative path to content hash (64 lowercase hexadecimal digits).
using ContentHashes = PathMap<std::string>;

}  // namespace zarnith
