// SPDX-License-Identifier: Apache-2.0
// PathUtil::safeFileURL decides which server paths reach the disk. Whatever it accepts must lie
// strictly below the root by its text alone, and must name exactly the pieces that the file
// operations will walk; what it refuses must be what the rules refuse.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "protocol/PathUtil.h"
#include "protocol/PathRules.h"
#include "sync/SafeFs.h"

namespace {

// The first input byte picks the sync folder: plain, with a trailing "/", the file-system root,
// with "." and ".." in it, relative to the working directory, and in both Unicode spellings.
constexpr std::array<std::string_view, 9> roots = {
    "/u/sync",        "/u/sync/",        "/",           "/u/./sync/../sync", "relative/sync", "/u/sync/.",
    "/u/caf\xc3\xa9", "/u/cafe\xcc\x81", "//u//sync//",
};

std::vector<std::string> pieces(std::string_view text) {
    std::vector<std::string> result;
    std::string piece;
    for (const char c : text) {
        if (c == '/' || c == '\\') {
            if (!piece.empty())
                result.push_back(piece);
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    if (!piece.empty())
        result.push_back(piece);
    return result;
}

std::string printable(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            static constexpr char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarnith;
    if (size == 0)
        return 0;
    const std::filesystem::path root(roots[data[0] % roots.size()]);
    const std::string_view relative(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string what = "root " + root.string() + ", relative \"" + printable(relative) + "\"";

    const std::vector<std::string> named = pieces(relative);
    const bool hasNul = relative.find('\0') != std::string_view::npos;
    const bool hasParent = std::find(named.begin(), named.end(), "..") != named.end();
    const bool onlyDots = std::all_of(named.begin(), named.end(), [](const std::string& p) { return p == "."; });
    const bool acceptable = !hasNul && !hasParent && !onlyDots;

    const Result<std::filesystem::path> url = PathUtil::safeFileURL(root, relative);
    FUZZ_CHECK(url.ok() == acceptable, (url ? "accepted " : "refused ") + what);
    if (!url)
        return 0;

    const std::string& text = url->native();
    FUZZ_CHECK(text.find('\0') == std::string::npos, "NUL in the result for " + what);
    const std::filesystem::path base = std::filesystem::absolute(root).lexically_normal();
    const std::filesystem::path normal = url->lexically_normal();
    const std::filesystem::path below = normal.lexically_relative(base.has_filename() ? base : base.parent_path());
    std::vector<std::string> belowNames;
    for (const auto& name : below) {
        if (!name.empty() && name != ".")
            belowNames.push_back(name.string());
    }
    FUZZ_CHECK(!belowNames.empty(), "the result is the root itself for " + what + ": " + text);
    FUZZ_CHECK(std::find(belowNames.begin(), belowNames.end(), "..") == belowNames.end(),
               "the result leaves the root for " + what + ": " + text);
    // The file operations walk PathRules::components of the same text: it must be the same place.
    FUZZ_CHECK(PathRules::components(relative) == belowNames,
               "the file operations would walk elsewhere than the checked path for " + what + ": " + text);
    return 0;
}
