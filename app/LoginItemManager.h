// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <system_error>

// Registration of this program to start when the user logs in. The platform part lives in
// LoginItemManager_<platform>.cpp (on Linux an XDG autostart entry).
namespace zarnith::LoginItemManager {

// Whether the program is registered and the registration is not switched off.
bool isEnabled();
// Registers (or unregisters) the program unless it already is (or is not). The error, if any,
// has a readable message().
std::error_code setEnabled(bool enabled);

}  // namespace zarnith::LoginItemManager
