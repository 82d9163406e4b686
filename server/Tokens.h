// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

// Device tokens: what a device presents to reach its space. The store keeps only their digests,
// so that a copy of the store grants no access.
namespace zarnith::server::Tokens {

// 256 random bits as 64 lowercase hex characters: fit for a header value and a command line.
// Throws std::runtime_error only when the system's random generator fails.
std::string generate();

// What the store keeps of a token: its SHA-256 in lowercase hex.
std::string digest(std::string_view token);

// Equality in time that depends on the lengths only, never on where the texts first differ.
bool equal(std::string_view a, std::string_view b);

}  // namespace zarnith::server::Tokens
