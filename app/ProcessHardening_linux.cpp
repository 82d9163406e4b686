// SPDX-License-Identifier: Apache-2.0
#include "app/ProcessHardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>

namespace zarnith::ProcessHardening {

std::error_code disableCoreDumps() {
    std::error_code failure;
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        failure = std::error_code(errno, std::system_category());
    // Not dumpable covers what the limit does not: a core_pattern that pipes dumps to a handler.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 && !failure)
        failure = std::error_code(errno, std::system_category());
    return failure;
}

}  // namespace zarnith::ProcessHardening
