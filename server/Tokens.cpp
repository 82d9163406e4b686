// SPDX-License-Identifier: Apache-2.0
#include "server/Tokens.h"

#include <array>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "protocol/OpenSsl.h"
#include "protocol/Sha256.h"

namespace zarnith::server::Tokens {

std::string generate() {
    keepOpenSslStateAtExit();
    std::array<unsigned char, 32> bits{};
    // A token made of whatever the buffer held would be guessable: no fallback.
    if (RAND_bytes(bits.data(), static_cast<int>(bits.size())) != 1)
        throw std::runtime_error("the random generator failed to make a token");
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    token.reserve(2 * bits.size());
    for (const unsigned char byte : bits) {
        // Each byte gives two digits, high four bits first: byte 0xa7 becomes "a7", so 32 bytes
        // always yield exactly 64 characters.
        token.push_back(digits[byte >> 4]);
        token.push_back(digits[byte & 0x0f]);
    }
    return token;
}

std::string digest(std::string_view token) { return Sha256::of(token); }

bool equal(std::string_view a, std::string_view b) {
    // The length test comes first because CRYPTO_memcmp compares a fixed count of bytes. Texts of
    // different lengths are unequal at once, so only the length shows in the timing.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zarnith::server::Tokens
