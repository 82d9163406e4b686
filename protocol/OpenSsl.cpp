// SPDX-License-Identifier: Apache-2.0
#include "protocol/OpenSsl.h"

#include <openssl/crypto.h>

namespace zarnith {

// Engine tasks run on a pool that is never joined, so hashing or TLS work may still be finishing
// while the process exits: OpenSSL must not free its global state under them at exit. Only the
// first initialisation counts, so every way into OpenSSL calls this before anything else; a
// static initialiser alone would come too late for a caller in another file's static initialiser.
void keepOpenSslStateAtExit() {
    [[maybe_unused]] static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

namespace {
// And at start-up, for a process whose first use of OpenSSL is not the engine's.
[[maybe_unused]] const bool keptAtStart = (keepOpenSslStateAtExit(), true);
}  // namespace

}  // namespace zarnith
