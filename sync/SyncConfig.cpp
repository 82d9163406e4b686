// SPDX-License-Identifier: Apache-2.0
#include "sync/SyncConfig.h"

#include <boost/url/parse.hpp>

namespace zarnith {

// Accepts any string that Boost.URL parses as a URI with a scheme; the scheme itself is not
// checked.
bool isParsableSyncUrl(std::string_view syncUrl) { return boost::urls::parse_uri(syncUrl).has_value(); }

}  // namespace zarnith
