#pragma once

#include <string_view>
#include <system_error>

#include "server/Store.h"

// What every back-end checks before it records a change, so that no record names a content its
// bytes do not back.
namespace zarnith::server::ChangeCheck {

bool isSha256Hex(std::string_view text);

// StoreError::badChange, badHash or contentMismatch; nothing for a change fit to record. Hashes
// the bytes: call it before taking any lock.
std::error_code check(const Change& change);

}  // namespace zarnith::server::ChangeCheck
