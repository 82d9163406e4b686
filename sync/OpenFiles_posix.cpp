// SPDX-License-Identifier: Apache-2.0
#include "sync/OpenFiles.h"

#include <sys/resource.h>

#include <limits>

namespace zarnith {

// Returns the current soft limit. A failed query and an unlimited soft limit both give the largest
// `size_t`.
std::size_t openFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace zarnith
