// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <system_error>

namespace zarnith {

// The engine's own errors. The numeric values are the codes that appear in logged descriptions
// and must not change; notConnected is never raised but keeps its place so that badMessage is 2.
enum class ZarnithError {
    badPath = 0,  // a relative path that does not name something strictly below the sync folder
    notConnected = 1,
    badMessage = 2,  // a server message or manifest that cannot be read
};

const std::error_category& zarnithErrorCategory();

// std::error_code takes the value 0 for "no error" whatever its category, so badPath (code 0)
// would read as success; the stored value is the code plus one, and descriptions show the code.
inline std::error_code make_error_code(ZarnithError e) { return {static_cast<int>(e) + 1, zarnithErrorCategory()}; }

// The description written after "Ignored bad server message: " and similar log texts. Engine errors
// carry no text of their own, so their description names the domain and the code.
std::string describe(const std::error_code& error);

}  // namespace zarnith

template <>
struct std::is_error_code_enum<zarnith::ZarnithError> : std::true_type {};
