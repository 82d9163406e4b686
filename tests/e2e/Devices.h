// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sync/SyncClient.h"
#include "tests/e2e/ServerProcess.h"
#include "tests/support/TempDir.h"

namespace zarnith::e2e {

// Intervals short enough that every scenario settles in seconds.
SyncTiming e2eTiming();

// A sync folder by the name of the device that keeps it, for the checks below.
struct SyncFolder {
    std::string name;
    std::filesystem::path path;
};

// One device: a sync folder that outlives its engines, and an engine while the device is online.
// Going online again takes a new engine, as the program makes one for every start.
class Device {
public:
    Device(std::string name, std::string token, std::string syncUrl, SyncTiming timing = e2eTiming());
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    void start();
    // Waits until the engine has let go of the folder, so that nothing changes it after this;
    // false when it still held on after a minute.
    bool stop();
    bool isRunning() const { return engine_ != nullptr; }
    bool isConnected() const;
    void resolveHeldDeletions(HeldDeletionChoice choice) { engine_->resolveHeldDeletions(choice); }

    // Where the device's engines keep what they know between runs, and their content hashes.
    std::filesystem::path stateFolder() const { return work_ / "state"; }
    std::filesystem::path hashCacheFile() const { return work_ / "cache" / "content-hashes.sqlite3"; }
    // The engines started from now on read a clock this far off the real one.
    void setClockOffset(Duration offset) { clockOffset_ = offset; }

    const std::string& name() const { return name_; }
    std::filesystem::path folder() const { return work_ / "sync"; }
    operator SyncFolder() const { return {name_, folder()}; }
    std::filesystem::path operator/(std::string_view relative) const { return folder() / relative; }
    // The lines of every engine this device ran, in order.
    std::vector<std::string> logLines() const;
    // The same, each after the seconds since the device was made, for telling what happened when.
    std::vector<std::string> timedLogLines() const;

private:
    std::string name_;
    std::string token_;
    std::string syncUrl_;
    SyncTiming timing_;
    testing::TempDir work_;
    std::shared_ptr<SyncClient> engine_;
    Duration clockOffset_{0};
    const std::chrono::steady_clock::time_point born_ = std::chrono::steady_clock::now();
    // Shared with the engine's callbacks: a task may still report after the engine's last reference
    // is seen gone, and that sighting orders nothing.
    struct Reports {
        std::mutex mutex;
        std::vector<std::string> lines;
        std::vector<double> lineTimes;
        bool connected = false;
    };
    std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
};

// A regular file as the engine reads it: its size, and its time as FileTime::nanoseconds gives it.
struct FileState {
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileState&) const = default;
};
// Every regular file below `root` by its relative path ("/" between names), ignored names included.
std::map<std::string, FileState> listFiles(const std::filesystem::path& root);

// Relative path to content: what the folders must hold once they agree.
using Contents = std::map<std::string, std::string>;

// Waits until the folders and the server's manifest agree: the same paths, the same times
// in ns, in every folder the same bytes; and, when `expected` is given, exactly those files with
// those bytes. On failure, says what still differed.
::testing::AssertionResult agree(const ServerProcess& server, const std::string& token,
                                 const std::vector<SyncFolder>& folders, const Contents* expected = nullptr,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(90));

// `size` bytes that differ for every `seed`, and are no text.
std::string randomBytes(std::size_t size, std::uint64_t seed);

}  // namespace zarnith::e2e
