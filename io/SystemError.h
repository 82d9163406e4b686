// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cerrno>
#include <system_error>

namespace zarnith {

// What a failed system call left in errno, or the code given, as an error value.
inline std::error_code systemError(int code = errno) { return {code, std::system_category()}; }

}  // namespace zarnith
