// SPDX-License-Identifier: Apache-2.0
#include "protocol/PathUtil.h"

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/PathKey.h"

namespace zarnith::PathUtil {
namespace {

std::vector<std::string_view> splitPieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// The lexical standardisation of an absolute path: "." dropped, ".." takes the component before
// it away (and stays at "/" when there is none), repeated separators collapsed, no trailing "/".
// Symbolic links are not resolved: this is a check on the text, and the disk is never consulted.
std::string standardized(std::string_view absolutePath) {
    std::vector<std::string_view> kept;
    for (std::string_view piece : splitPieces(absolutePath)) {
        if (piece == ".")
            continue;
        if (piece == "..") {
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(piece);
    }
    if (kept.empty())
        return "/";
    std::string result;
    for (std::string_view piece : kept) {
        result += '/';
        result += piece;
    }
    return result;
}

bool isStrictlyBelow(std::string_view path, std::string_view prefix) {
    return path.size() > prefix.size() && path.starts_with(prefix);
}

}  // namespace

Result<std::filesystem::path> safeFileURL(const std::filesystem::path& root, std::string_view relative) {
    // A NUL would cut the path short wherever it reaches a C string, so the file touched would not
    // be the one that was checked.
    if (relative.find('\0') != std::string_view::npos)
        return ZarnithError::badPath;

    std::string text(relative);
    std::replace(text.begin(), text.end(), '\\', '/');
    const std::vector<std::string_view> pieces = splitPieces(text);
    if (pieces.empty())
        return ZarnithError::badPath;
    if (std::any_of(pieces.begin(), pieces.end(), [](std::string_view piece) { return piece == ".."; }))
        return ZarnithError::badPath;

    // The sync folder is given as a folder path, which a relative one means below the working
    // directory, as a file location made from it would.
    std::error_code error;
    const std::filesystem::path base = root.is_absolute() ? root : std::filesystem::absolute(root, error);
    if (error || base.empty())
        return ZarnithError::badPath;

    std::filesystem::path candidate = base;
    for (std::string_view piece : pieces)
        candidate /= piece;

    // The root "/" is the one folder whose standardized form already ends in "/"; without this,
    // nothing could lie below it.
    std::string rootPrefix = standardized(base.native());
    if (rootPrefix.back() != '/')
        rootPrefix += '/';
    const std::string normalisedCandidate = standardized(candidate.native());
    if (!isStrictlyBelow(normalisedCandidate, rootPrefix) &&
        !isStrictlyBelow(canonicalForm(normalisedCandidate), canonicalForm(rootPrefix)))
        return ZarnithError::badPath;
    return candidate;
}

}  // namespace zarnith::PathUtil
