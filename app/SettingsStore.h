// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "app/ServerTrust.h"
#include "app/ZarnithSettings.h"

namespace zarnith::SettingsStore {

// The server address used while none is stored (also the settings window's placeholder).
inline constexpr const char* defaultSyncUrl = "wss://sync.example.com/ws";

// Reads the six settings from the user's preferences ($XDG_CONFIG_HOME/zarnith/zarnith.conf on
// Linux); an absent key falls back to its default, a stored value is used as stored. Never fails.
ZarnithSettings load();
// Writes all six settings and flushes them to disk, so that another process sees them at once.
// A failed write is not reported.
void save(const ZarnithSettings& settings);

// The server trust, under its own keys in the same file ("caCertificateFile",
// "pinnedCertificateSha256", "pinnedCertificateServer"); absent keys read as empty.
ServerTrust loadTrust();
void saveTrust(const ServerTrust& trust);

}  // namespace zarnith::SettingsStore
