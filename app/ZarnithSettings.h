// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QString>

namespace zarnith {

// The user's settings, as the preferences store keeps them. The token is not one of them: it lives
// in the secret store.
struct ZarnithSettings {
    QString syncDir;
    QString syncUrl;
    QString syncName;
    bool startSyncOnLaunch = false;
    bool launchAtLogin = false;
    bool alwaysOnTop = false;

    friend bool operator==(const ZarnithSettings&, const ZarnithSettings&) = default;
};

}  // namespace zarnith
