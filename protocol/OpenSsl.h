// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace zarnith {

// Called before any other use of OpenSSL; see OpenSsl.cpp.
void keepOpenSslStateAtExit();

}  // namespace zarnith
