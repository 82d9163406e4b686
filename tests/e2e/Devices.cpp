// SPDX-License-Identifier: Apache-2.0
#include "tests/e2e/Devices.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "protocol/FileTime.h"
#include "tests/support/EngineHarness.h"

namespace zarnith::e2e {
namespace {

using namespace std::chrono_literals;

// At most this many differences are named in a failure; the first ones tell the story.
constexpr std::size_t shownDifferences = 12;

// Collects difference lines for a failure message. Only the first shownDifferences lines are kept,
// but every call is counted, so text() can name how many were left out: after 15 adds it shows 12
// lines and then "... and 3 more".
class Differences {
public:
    void add(const std::string& line) {
        if (lines_.size() < shownDifferences)
            lines_.push_back(line);
        // Counted even when the line is dropped, which is what the "more" tail in text() relies
        // on.
        ++count_;
    }
    // Goes by the count, not by the kept lines.
    bool empty() const { return count_ == 0; }
    std::string text() const {
        std::ostringstream out;
        for (const std::string& line : lines_)
            out << "\n  " << line;
        if (count_ > lines_.size())
            out << "\n  ... and " << (count_ - lines_.size()) << " more";
        return out.str();
    }

private:
    std::vector<std::string> lines_;
    std::size_t count_ = 0;
};

// Size, then time in nanoseconds, as in "5 bytes at 123".
std::string describeState(const FileState& state) {
    return std::to_string(state.size) + " bytes at " + std::to_string(state.mtimeNs);
}

// Two passes over sorted maps. The first reports paths missing on the right, and paths whose size
// or time differ. The second reports only paths missing on the left, so a path on both sides is
// never reported twice.
void compareListings(const std::string& leftName, const std::map<std::string, FileState>& left,
                     const std::string& rightName, const std::map<std::string, FileState>& right,
                     Differences& differences) {
    for (const auto& [path, state] : left) {
        const auto other = right.find(path);
        if (other == right.end())
            differences.add(path + ": only on " + leftName);
        else if (other->second != state)
            differences.add(path + ": " + leftName + " has " + describeState(state) + ", " + rightName + " has " +
                            describeState(other->second));
    }
    for (const auto& [path, state] : right)
        if (!left.contains(path))
            differences.add(path + ": only on " + rightName);
}

// What differs now; nothing once everything agrees.
std::optional<std::string> disagreement(const ServerProcess& server, const std::string& token,
                                        const std::vector<SyncFolder>& folders, const Contents* expected) {
    // The first folder is the reference: every other folder, the manifest and the expected files
    // are each compared with it. `folders` must therefore hold at least one folder.
    Differences differences;
    std::vector<std::map<std::string, FileState>> listings;
    for (const SyncFolder& folder : folders)
        listings.push_back(listFiles(folder.path));
    const std::string& first = folders.front().name;
    for (std::size_t i = 1; i < folders.size(); ++i)
        compareListings(first, listings.front(), folders[i].name, listings[i], differences);

    // A failed request ends the check at once, so the message names only that failure.
    const Result<Manifest> manifest = server.manifest(token);
    if (!manifest)
        return "the manifest request failed: " + manifest.error().message();
    // The manifest carries only times, so each size is taken from the first folder's file, or 0
    // when it has none. Here only paths and times can differ.
    std::map<std::string, FileState> listed;
    for (const auto& [path, time] : *manifest)
        listed[path] = {listings.front().contains(path) ? listings.front().at(path).size : 0, time};
    compareListings(first, listings.front(), "the server's manifest", listed, differences);

    if (expected) {
        // Expected files carry only bytes, so each time is taken from the first folder. Only paths
        // and sizes are compared here; the bytes are compared below.
        std::map<std::string, FileState> wanted;
        for (const auto& [path, content] : *expected)
            wanted[path] = {content.size(), listings.front().contains(path) ? listings.front().at(path).mtimeNs : 0};
        compareListings(first, listings.front(), "the expected files", wanted, differences);
    }
    // Bytes are not read while names, sizes or times still differ, which keeps each poll cheap.
    if (!differences.empty())
        return differences.text();

    // Names, sizes and times agree: only now are the bytes read.
    for (const auto& [path, state] : listings.front()) {
        const std::string content = testing::readFile(folders.front().path / path);
        // at() cannot throw here: the check above found the first folder and `expected` holding
        // the same paths.
        if (expected && expected->at(path) != content)
            differences.add(path + ": " + first + " holds other bytes than expected");
        for (std::size_t i = 1; i < folders.size(); ++i) {
            // Every other folder lists the same paths at this point, so each file read here exists
            // unless it changed since the listing.
            if (testing::readFile(folders[i].path / path) != content)
                differences.add(path + ": " + folders[i].name + " holds other bytes than " + first);
        }
    }
    if (!differences.empty())
        return differences.text();
    return std::nullopt;
}

}  // namespace

// Starts from the fast test timing, rescans every 2 s, and allows 30 s of silence and handshake,
// so slower real server runs do not time out.
SyncTiming e2eTiming() {
    SyncTiming timing = testing::fastTiming();
    timing.safetyRescanInterval = 2s;
    timing.httpSilenceLimit = 30s;
    timing.handshakeTimeout = 30s;
    return timing;
}

// The sync folder is made now, so a test can fill it before the first start.
Device::Device(std::string name, std::string token, std::string syncUrl, SyncTiming timing)
    : name_(std::move(name)), token_(std::move(token)), syncUrl_(std::move(syncUrl)), timing_(timing) {
    std::filesystem::create_directories(folder());
}

Device::~Device() { stop(); }

// Does nothing while an engine runs. Every engine gets the device's state folder and hash cache,
// so what one engine learned carries over to the next.
void Device::start() {
    if (engine_)
        return;
    SyncRuntime runtime;
    runtime.timing = timing_;
    runtime.stateFolder = stateFolder();
    runtime.hashCacheFile = hashCacheFile();
    // The offset is read only here, so setClockOffset takes effect at the next start.
    if (clockOffset_ != Duration(0))
        runtime.now = [offset = clockOffset_] { return Clock::now() + offset; };
    // The callbacks hold the shared Reports and a copy of born_, not this, so a late report from a
    // finishing task never touches a destroyed Device.
    engine_ = SyncClient::create(
        SyncConfig{folder().string(), syncUrl_, name_, token_},
        [reports = reports_, born = born_](const std::string& line) {
            const std::chrono::duration<double> age = std::chrono::steady_clock::now() - born;
            std::lock_guard lock(reports->mutex);
            reports->lines.push_back(line);
            reports->lineTimes.push_back(age.count());
        },
        [reports = reports_](bool connected) {
            std::lock_guard lock(reports->mutex);
            reports->connected = connected;
        },
        [] {}, runtime);
    engine_->start();
}

// Returns true at once without an engine. Otherwise it stops the engine, drops the device's own
// reference, and polls for up to 60 s until no task holds the engine.
bool Device::stop() {
    if (!engine_)
        return true;
    engine_->stop();
    // Tasks still finishing hold the engine and report to this device: wait until they let go.
    std::weak_ptr<SyncClient> released = engine_;
    engine_.reset();
    return testing::eventually([&] { return released.expired(); }, 60s);
}

// The last value the engine reported; false before any report.
bool Device::isConnected() const {
    std::lock_guard lock(reports_->mutex);
    return reports_->connected;
}

std::vector<std::string> Device::logLines() const {
    std::lock_guard lock(reports_->mutex);
    return reports_->lines;
}

std::vector<std::string> Device::timedLogLines() const {
    std::lock_guard lock(reports_->mutex);
    const std::vector<std::string>& lines_ = reports_->lines;
    const std::vector<double>& lineTimes_ = reports_->lineTimes;
    std::vector<std::string> timed;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%8.3f ", lineTimes_[i]);
        timed.push_back(seconds + lines_[i]);
    }
    return timed;
}

// An iteration error ends the walk and returns what was found so far. lstat is used, so symbolic
// links are not regular files here and are left out.
std::map<std::string, FileState> listFiles(const std::filesystem::path& root) {
    std::map<std::string, FileState> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        struct stat status {};
        if (::lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        files[it->path().lexically_relative(root).generic_string()] = {static_cast<std::uint64_t>(status.st_size),
                                                                       FileTime::nanoseconds(status.st_mtim)};
    }
    return files;
}

::testing::AssertionResult agree(const ServerProcess& server, const std::string& token,
                                 const std::vector<SyncFolder>& folders, const Contents* expected,
                                 std::chrono::milliseconds timeout) {
    // Checks once even with a zero timeout, then polls every 50 ms. A failure carries the
    // differences found by the last check.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::optional<std::string> differs = disagreement(server, token, folders, expected);
        if (!differs)
            return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= deadline)
            return ::testing::AssertionFailure() << "no agreement within " << timeout.count() << " ms:" << *differs;
        std::this_thread::sleep_for(50ms);
    }
}

// Equal seeds give equal bytes. Each draw fills 8 bytes and the last draw is cut short: size 10
// takes two draws, the second giving 2 bytes.
std::string randomBytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at < size; at += 8) {
        const std::uint64_t word = generator();
        std::memcpy(bytes.data() + at, &word, std::min<std::size_t>(8, size - at));
    }
    return bytes;
}

}  // namespace zarnith::e2e
