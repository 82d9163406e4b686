// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <system_error>

namespace zarnith {

// Why a stable read of a file gave up, besides the platform's own errors.
enum class ReadError {
    keptChanging = 1,    // its size or time differed across the read, every time it was tried
    notRegularFile = 2,  // it is a folder, a link, a pipe or a device: nothing to upload
};

const std::error_category& readErrorCategory();

inline std::error_code make_error_code(ReadError e) { return {static_cast<int>(e), readErrorCategory()}; }

}  // namespace zarnith

template <>
struct std::is_error_code_enum<zarnith::ReadError> : std::true_type {};
