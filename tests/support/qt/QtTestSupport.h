// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "sync/SyncConfig.h"
#include "tests/support/TempDir.h"

namespace zarnith {
class AppState;
}

namespace zarnith::testing {

// Runs the Qt event loop until `condition` holds or `timeout` passes; returns the last value.
// Tests only: the code under test never waits like this.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The messages of the state's log, without their "[HH:mm:ss] " stamps, oldest first.
QStringList logMessages(const AppState& state);

// A private $XDG_CONFIG_HOME for one test: the preferences file and the autostart folder live
// below it, and QSettings (which caches its folder) is pointed at it too.
class ConfigHome {
public:
    ConfigHome();
    ~ConfigHome();
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path settingsFile() const { return dir_ / "zarnith/zarnith.conf"; }
    std::filesystem::path autostartEntry() const { return dir_ / "autostart/zarnith.desktop"; }

private:
    TempDir dir_;
    std::optional<QByteArray> previous_;
};

// The token store, awaited.
std::optional<QString> loadTokenNow(bool* isStoreReadable = nullptr);
void saveTokenNow(const QString& token);
void saveBinaryTokenNow(const QByteArray& bytes);

// Runs this test binary again as a child process with `filter` and the environment changed by
// `environment` (NAME=value; an empty value removes NAME), with the marker variable
// ZARNITH_APP_TEST_CHILD set. Returns its exit code (-1 if it did not run to the end).
int runThisBinary(const std::string& filter, const std::vector<std::string>& environment);
bool isChildRun();

// Forgets every stored preference of this test process.
void clearPreferences();

// The engine's timing for tests: reconnects quickly, so that waiting for a connection is short.
SyncRuntime quickRuntime();

}  // namespace zarnith::testing
