// SPDX-License-Identifier: Apache-2.0
#include "server/ChangeCheck.h"

#include <algorithm>

#include "protocol/Sha256.h"

namespace zarnith::server::ChangeCheck {

bool isSha256Hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::error_code check(const Change& change) {
    const Entry& entry = change.entry;
    if (entry.path.empty())
        return StoreError::badChange;
    if (entry.kind == Entry::Kind::deletion)
        return entry.hash.empty() && entry.size == 0 && !change.bytes && !change.staged ? std::error_code()
                                                                                        : StoreError::badChange;
    if (!isSha256Hex(entry.hash))
        return StoreError::badHash;
    if (change.bytes && change.staged)
        return StoreError::badChange;
    // A staged file was hashed as it was written, by the server itself: its seal is the hash.
    if (change.staged)
        return change.staged->size() == entry.size && change.staged->hash() == entry.hash ? std::error_code()
                                                                                          : StoreError::contentMismatch;
    // Without a source, the store checks that it holds the content.
    if (change.bytes && (change.bytes->size() != entry.size || Sha256::of(*change.bytes) != entry.hash))
        return StoreError::contentMismatch;
    return {};
}

std::error_code check(std::span<const Change> changes) {
    for (const Change& change : changes) {
        if (const std::error_code error = check(change))
            return error;
    }
    return {};
}

}  // namespace zarnith::server::ChangeCheck
