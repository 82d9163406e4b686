// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>

namespace zarnith {

// How many files the process may have open at once, as the system allows it now; a large number
// when it sets no limit or does not say.
std::size_t openFileLimit();

}  // namespace zarnith
