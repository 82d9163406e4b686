// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "server/Store.h"

namespace zarnith::server::testing {

// For SCOPED_TRACE and failure messages.
inline const char* name(Outcome outcome) {
    switch (outcome) {
    case Outcome::accepted: return "accepted";
    case Outcome::stale: return "stale";
    case Outcome::unchanged: return "unchanged";
    case Outcome::conflict: return "conflict";
    }
    return "?";
}

}  // namespace zarnith::server::testing
