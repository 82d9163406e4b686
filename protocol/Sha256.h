// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace zarnith {

// SHA-256 of bytes that may arrive in pieces, given as lowercase hex: hashing each piece while it
// is in the cache spares a second pass over a large file.
class Sha256 {
public:
    Sha256();
    void update(std::string_view bytes);
    // The digest of everything so far; the object then starts over.
    std::string finish();

    static std::string of(std::string_view bytes);

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

}  // namespace zarnith
