// SPDX-License-Identifier: Apache-2.0
#include "protocol/Sha256.h"

#include <new>

#include <openssl/evp.h>

#include "protocol/OpenSsl.h"

namespace zarnith {
namespace {

// Fetched once: looking the algorithm up by name on every digest costs a lock and a search.
const EVP_MD* sha256() {
    static const EVP_MD* const digest = [] {
        keepOpenSslStateAtExit();
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return digest;
}

std::string hexText(const unsigned char* digest, unsigned int length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(2 * length, '\0');
    for (unsigned int i = 0; i < length; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0x0f];
    }
    return text;
}

}  // namespace

// The context only fails to start when memory runs out.
Sha256::Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex2(context_.get(), sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }

std::string Sha256::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    EVP_DigestInit_ex2(context_.get(), sha256(), nullptr);
    return hexText(digest, length);
}

std::string Sha256::of(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, sha256(), nullptr);
    return hexText(digest, length);
}

}  // namespace zarnith
