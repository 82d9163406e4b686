// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace zarnith {

// A file's bytes and their content hash (SHA-256, lowercase hex), taken in one pass over the bytes.
struct FileContent {
    std::string bytes;
    std::string hash;
};

}  // namespace zarnith
