// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <span>
#include <string_view>
#include <system_error>

#include "server/Store.h"

// What every back-end checks before it records a change, so that no record names a content its
// bytes do not back.
namespace zarnith::server::ChangeCheck {

bool isSha256Hex(std::string_view text);

// StoreError::badChange, badHash or contentMismatch; nothing for a change fit to record. Hashes
// bytes held in memory (a staged file carries its hash): call it before taking any lock.
std::error_code check(const Change& change);
// The first of a batch's changes that fails check(), if any.
std::error_code check(std::span<const Change> changes);

}  // namespace zarnith::server::ChangeCheck
