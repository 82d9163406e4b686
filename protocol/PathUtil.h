// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string_view>

#include "protocol/Result.h"
#include "protocol/ZarnithError.h"

namespace zarnith::PathUtil {

// The location of `relative` strictly below `root`, or ZarnithError::badPath. A text check only:
// it does not look at the disk (symbolic links are the business of the file operations).
Result<std::filesystem::path> safeFileURL(const std::filesystem::path& root, std::string_view relative);

}  // namespace zarnith::PathUtil
