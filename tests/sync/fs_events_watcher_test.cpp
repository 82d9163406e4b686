// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "sync/FSEventsWatcher.h"
#include "sync/FileEventSource_linux.h"
#include "tests/support/TempDir.h"

namespace zarnith {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// Batching delay for these tests. It is short so waits stay brief, and settle and the burst test
// scale from it.
constexpr Duration kWatcherLatency = 50ms;

// Counts the watcher's deliveries and lets a test wait for the next one.
class Deliveries {
public:
    // The callback captures this, so Deliveries must outlive the watcher. The tests declare it
    // first, so it is destroyed after the watcher.
    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }

    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }

    // Returns true as soon as the count exceeds seen and false at the timeout. Callers read the
    // count before making the change, so a delivery between the two cannot be missed.
    bool waitForMoreThan(int seen, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_ > seen; });
    }

    // Waits until no delivery has come for a while, so that the tail of the last batch can't be
    // mistaken for the answer to the next change.
    void settle() {
        // Each round ends the wait if six latencies pass with no delivery. After 20 busy rounds it
        // gives up, at most about 6 s.
        std::unique_lock lock(mutex_);
        for (int rounds = 0; rounds < 20; ++rounds) {
            const int seen = count_;
            if (!changed_.wait_for(lock, 6 * kWatcherLatency, [&] { return count_ != seen; }))
                return;
        }
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Counts this process's inotify descriptors by their link target in /proc/self/fd, so it works on
// Linux only. An unreadable entry yields an empty path and is not counted.
int openInotifyDescriptors() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored) == "anon_inode:inotify")
            ++count;
    }
    return count;
}

TEST(FSEventsWatcherTest, ChangeAfterStartIsDelivered) {
    TempDir root;
    Deliveries deliveries;
    FSEventsWatcher watcher(root.path(), deliveries.callback(), kWatcherLatency);
    ASSERT_EQ(watcher.start(), std::error_code());
    writeFile(root / "a.txt", "a");
    EXPECT_TRUE(deliveries.waitForMoreThan(0));
}

// Each step is a change somewhere in the tree; every one of them must lead to a delivery of its
// own. The last steps are the telling ones: they touch folders that appeared after start().
struct TreeCase {
    // Names the case in the trace.
    const char* name;
    // Runs before the watcher starts, so what it does is not waited for.
    std::function<void(const fs::path& root, const fs::path& outside)> before;
    // Run one at a time, each one waited for and then settled.
    std::vector<std::function<void(const fs::path& root, const fs::path& outside)>> steps;
};

TEST(FSEventsWatcherTest, ChangesAnywhereInTheTreeAreDelivered) {
    // For cases that begin with an empty tree.
    const auto nothing = [](const fs::path&, const fs::path&) {};
    const std::vector<TreeCase> cases = {
        {"file in a nested folder",
         [](const fs::path& root, const fs::path&) { fs::create_directories(root / "a/b/c"); },
         {[](const fs::path& root, const fs::path&) { writeFile(root / "a/b/c/f.txt", "x"); }}},
        {"file removed and renamed",
         [](const fs::path& root, const fs::path&) {
             writeFile(root / "a/gone.txt", "x");
             writeFile(root / "a/old.txt", "x");
         },
         {[](const fs::path& root, const fs::path&) { fs::remove(root / "a/gone.txt"); },
          [](const fs::path& root, const fs::path&) { fs::rename(root / "a/old.txt", root / "a/new.txt"); }}},
        {"file in a folder made after start",
         nothing,
         {[](const fs::path& root, const fs::path&) { fs::create_directory(root / "new"); },
          [](const fs::path& root, const fs::path&) { writeFile(root / "new/f.txt", "x"); }}},
        {"tree copied in",
         [](const fs::path&, const fs::path& outside) { writeFile(outside / "tree/x/y/z/f.txt", "x"); },
         {[](const fs::path& root, const fs::path& outside) {
              fs::copy(outside / "tree", root / "tree", fs::copy_options::recursive);
          },
          [](const fs::path& root, const fs::path&) { writeFile(root / "tree/x/y/z/f.txt", "changed"); },
          [](const fs::path& root, const fs::path&) { writeFile(root / "tree/x/y/z/g.txt", "new"); }}},
        {"tree moved in",
         [](const fs::path&, const fs::path& outside) { writeFile(outside / "tree/x/y/f.txt", "x"); },
         {[](const fs::path& root, const fs::path& outside) { fs::rename(outside / "tree", root / "tree"); },
          [](const fs::path& root, const fs::path&) { writeFile(root / "tree/x/y/f.txt", "changed"); }}},
        {"folder renamed within the tree, then a folder made inside it",
         [](const fs::path& root, const fs::path&) { fs::create_directories(root / "a/b"); },
         {[](const fs::path& root, const fs::path&) { fs::rename(root / "a", root / "renamed"); },
          [](const fs::path& root, const fs::path&) { fs::create_directory(root / "renamed/b/new"); },
          [](const fs::path& root, const fs::path&) { writeFile(root / "renamed/b/new/f.txt", "x"); }}},
    };
    // Each case gets fresh folders and a fresh watcher, so nothing carries over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root, outside;
        c.before(root.path(), outside.path());
        Deliveries deliveries;
        FSEventsWatcher watcher(root.path(), deliveries.callback(), kWatcherLatency);
        ASSERT_EQ(watcher.start(), std::error_code());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i + 1));
            // Read before the step, so that a delivery arriving during the step still counts.
            const int seen = deliveries.count();
            c.steps[i](root.path(), outside.path());
            ASSERT_TRUE(deliveries.waitForMoreThan(seen));
            // Lets the rest of this step's batch pass before the next step takes its count.
            deliveries.settle();
        }
    }
}

// The tree is filled before start. Only the watcher's own start could cause a delivery.
TEST(FSEventsWatcherTest, ChangesBeforeStartAreNotDelivered) {
    TempDir root;
    writeFile(root / "before.txt", "x");
    fs::create_directories(root / "dir/sub");
    writeFile(root / "dir/sub/before.txt", "x");
    Deliveries deliveries;
    FSEventsWatcher watcher(root.path(), deliveries.callback(), kWatcherLatency);
    ASSERT_EQ(watcher.start(), std::error_code());
    // With a leading edge, replayed history would be delivered at once.
    EXPECT_FALSE(deliveries.waitForMoreThan(0, 300ms));
}

// A second start while running opens no second inotify descriptor, and stop closes the one it has.
TEST(FSEventsWatcherTest, StartTwiceMakesOneStreamAndStopReleasesIt) {
    TempDir root;
    Deliveries deliveries;
    const int before = openInotifyDescriptors();
    {
        FSEventsWatcher watcher(root.path(), deliveries.callback(), kWatcherLatency);
        EXPECT_EQ(watcher.start(), std::error_code());
        EXPECT_EQ(watcher.start(), std::error_code());
        EXPECT_EQ(openInotifyDescriptors(), before + 1);
        writeFile(root / "a.txt", "a");
        EXPECT_TRUE(deliveries.waitForMoreThan(0));
        watcher.stop();
        EXPECT_EQ(openInotifyDescriptors(), before);
        // A stopped watcher can be started again; the destructor stops it.
        EXPECT_EQ(watcher.start(), std::error_code());
        EXPECT_EQ(openInotifyDescriptors(), before + 1);
    }
    EXPECT_EQ(openInotifyDescriptors(), before);
}

TEST(FSEventsWatcherTest, StartFailsWithoutAFolder) {
    TempDir root;
    writeFile(root / "file.txt", "x");
    // A missing path and a path that is a file must both fail.
    for (const fs::path& missing : {root / "missing", root / "file.txt"}) {
        SCOPED_TRACE(missing.string());
        Deliveries deliveries;
        FSEventsWatcher watcher(missing, deliveries.callback(), kWatcherLatency);
        const std::error_code failure = watcher.start();
        EXPECT_TRUE(failure);
        // The error carries a message for the log.
        EXPECT_FALSE(failure.message().empty());
        // Calling stop after a failed start must be harmless.
        watcher.stop();
    }
}

TEST(FSEventsWatcherTest, NoDeliveryAfterStop) {
    TempDir root;
    Deliveries deliveries;
    FSEventsWatcher watcher(root.path(), deliveries.callback(), kWatcherLatency);
    ASSERT_EQ(watcher.start(), std::error_code());
    writeFile(root / "a.txt", "a");
    ASSERT_TRUE(deliveries.waitForMoreThan(0));
    // Stop while the rest of the first change may still be gathered for the next batch.
    writeFile(root / "b.txt", "b");
    // The events from b.txt may still be gathering when stop is called, and they must not be
    // delivered afterward.
    watcher.stop();
    const int atStop = deliveries.count();
    writeFile(root / "c.txt", "c");
    EXPECT_FALSE(deliveries.waitForMoreThan(atStop, 300ms));
}

TEST(FSEventsWatcherTest, StopWaitsForTheCallbackInProgress) {
    TempDir root;
    // entered tells the test that the callback is running. release lets the callback go on.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> callbackReturned{false};
    std::atomic<int> calls{0};
    FSEventsWatcher watcher(
        root.path(),
        [&, released] {
            // Only the first call blocks. A later call would raise calls above one and fail the
            // last check.
            if (calls.fetch_add(1) == 0) {
                entered.set_value();
                released.wait();
            }
            callbackReturned = true;
        },
        kWatcherLatency);
    ASSERT_EQ(watcher.start(), std::error_code());
    writeFile(root / "a.txt", "a");
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

    std::atomic<bool> stopReturned{false};
    bool callbackEndedFirst = false;
    std::thread stopper([&] {
        watcher.stop();
        // Read right after stop returns. It is true only if the callback ended before stop did.
        callbackEndedFirst = callbackReturned;
        stopReturned = true;
    });
    // A window in which stop must still be blocked on the running callback.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(stopReturned) << "stop() returned while the callback was still running";
    release.set_value();
    stopper.join();
    EXPECT_TRUE(callbackEndedFirst);
    // Nothing is delivered once stop has waited out the callback.
    EXPECT_EQ(calls, 1);
}

// stop is called on the watcher's own thread, from inside its callback. It must return and end
// further deliveries.
TEST(FSEventsWatcherTest, StopFromInsideTheCallbackEndsDeliveries) {
    TempDir root;
    std::atomic<int> calls{0};
    std::promise<void> stopped;
    // Set after construction, because the callback needs the address of the watcher being built.
    FSEventsWatcher* self = nullptr;
    FSEventsWatcher watcher(
        root.path(),
        [&] {
            if (calls.fetch_add(1) == 0) {
                self->stop();
                stopped.set_value();
            }
        },
        kWatcherLatency);
    self = &watcher;
    ASSERT_EQ(watcher.start(), std::error_code());
    writeFile(root / "a.txt", "a");
    ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
    writeFile(root / "b.txt", "b");
    // Allows several latencies for a delivery that must not come.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls, 1);
}

// The engine can be released on the watcher's own thread, taking the watcher with it.
TEST(FSEventsWatcherTest, WatcherDestroyedInsideItsCallback) {
    TempDir root;
    // The callback holds a copy of this shared_ptr, so through it the callback owns the watcher it
    // runs in.
    auto owner = std::make_shared<std::unique_ptr<FSEventsWatcher>>();
    std::promise<void> destroyed;
    *owner = std::make_unique<FSEventsWatcher>(
        root.path(),
        [owner, &destroyed] {
            // The first call resets the watcher. Any later call finds it empty and does nothing.
            if (*owner) {
                owner->reset();
                destroyed.set_value();
            }
        },
        kWatcherLatency);
    // Observes when the last holder of the owner, the callback's copy, is released.
    std::weak_ptr<std::unique_ptr<FSEventsWatcher>> weakOwner = owner;
    ASSERT_EQ((*owner)->start(), std::error_code());
    owner.reset();  // from here on only the callback (inside the watcher) holds the owner
    writeFile(root / "a.txt", "a");
    ASSERT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
    // The watcher's thread lets go of its callback, and so of the owner, once it has ended.
    EXPECT_TRUE(testing::eventually([&] { return weakOwner.expired(); }));
}

TEST(FSEventsWatcherTest, BurstIsBatchedNotDeliveredPerChange) {
    TempDir root;
    constexpr auto latency = 200ms;
    std::atomic<int> deliveries{0};
    FSEventsWatcher watcher(
        root.path(), [&] { ++deliveries; }, latency);
    ASSERT_EQ(watcher.start(), std::error_code());

    // 60 writes to five files, 20 ms apart: about 1.2 s of steady activity, longer than several
    // latencies.
    constexpr int changes = 60;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < changes; ++i) {
        writeFile(root / ("f" + std::to_string(i % 5) + ".txt"), std::to_string(i));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(testing::eventually([&] { return deliveries > 0; }));
    // Leaves time for the last batch to be delivered before stopping.
    std::this_thread::sleep_for(3 * latency);
    watcher.stop();
    const auto elapsed = std::chrono::steady_clock::now() - begin;

    // Deliveries are at least one latency apart, so however slow the machine, no more fit in
    // the time that passed; each change raised several events, so one per change would be far more.
    EXPECT_GE(deliveries, 2);
    // Dividing one duration by another gives a count, the number of whole latencies that passed.
    EXPECT_LE(deliveries, elapsed / latency + 1);
    EXPECT_LT(deliveries, changes);
}

// A raw inotify record as the kernel lays it out: header, then the name padded with zeros.
void appendRecord(std::vector<char>& buffer, int wd, std::uint32_t mask, std::string_view name = {}) {
    inotify_event header{};
    header.wd = wd;
    header.mask = mask;
    // Rounds up to the next multiple of 16 and always leaves at least one zero. Example:
    // "visible.txt" has 11 characters, so len is 16; a 16-character name gets 32.
    header.len = name.empty() ? 0 : static_cast<std::uint32_t>((name.size() / 16 + 1) * 16);
    const std::size_t at = buffer.size();
    buffer.resize(at + sizeof header + header.len, '\0');
    std::memcpy(buffer.data() + at, &header, sizeof header);
    if (!name.empty())
        std::memcpy(buffer.data() + at + sizeof header, name.data(), name.size());
}

// After a lost-events record, the source must report a change and rescan, watching folders it
// never saw created.
TEST(InotifyEventSourceTest, OverflowCountsAsChangeAndWatchesFoldersItHid) {
    TempDir root;
    InotifyEventSource source;
    ASSERT_FALSE(source.open(root.path()));
    // The kernel's queue is never read here: these folders' creation events stand for the lost ones.
    fs::create_directories(root / "late/deeper");

    std::vector<char> overflow;
    // The kernel reports an overflow with watch descriptor -1.
    appendRecord(overflow, -1, IN_Q_OVERFLOW);
    EXPECT_TRUE(source.process(overflow));
    // The root, then each folder found by the rescan.
    EXPECT_EQ(source.watchedDirectories(), (std::vector<fs::path>{root.path(), root / "late", root / "late/deeper"}));
}

TEST(InotifyEventSourceTest, RecordsThatAreNotChanges) {
    TempDir root;
    InotifyEventSource source;
    ASSERT_FALSE(source.open(root.path()));
    std::vector<char> hiddenOnly;
    // Names beginning with a dot do not count as changes.
    appendRecord(hiddenOnly, 1, IN_CREATE, ".notes.swp");
    appendRecord(hiddenOnly, 1, IN_CLOSE_WRITE, ".notes.swp");
    std::vector<char> truncated;
    appendRecord(truncated, 1, IN_CREATE, "visible.txt");
    // Cuts off the last byte, so the record ends short. It must give no change rather than read
    // past the end.
    truncated.resize(truncated.size() - 1);

    EXPECT_FALSE(source.process({}));
    EXPECT_FALSE(source.process(hiddenOnly));
    EXPECT_FALSE(source.process(truncated));
    std::vector<char> visible;
    appendRecord(visible, 1, IN_CREATE, "visible.txt");
    // The same record whole, with a visible name, is a change.
    EXPECT_TRUE(source.process(visible));
}

TEST(InotifyEventSourceTest, WatchesWhatTheScanEntersOnly) {
    TempDir root, outside;
    fs::create_directories(root / "real/inner");
    fs::create_directories(root / ".git/objects");
    fs::create_directories(outside / "target");
    fs::create_directory_symlink(outside / "target", root / "link");
    InotifyEventSource source;
    ASSERT_FALSE(source.open(root.path()));
    // The .git folder and the folder reached through a symlink are not watched.
    EXPECT_EQ(source.watchedDirectories(), (std::vector<fs::path>{root.path(), root / "real", root / "real/inner"}));
}

TEST(InotifyEventSourceTest, WaitEndsAtDeadlineAndOnInterrupt) {
    TempDir root;
    InotifyEventSource source;
    ASSERT_FALSE(source.open(root.path()));
    // A deadline already past ends the wait at once.
    EXPECT_EQ(source.wait(std::chrono::steady_clock::now()), FileEventSource::Wake::deadline);
    writeFile(root / "a.txt", "a");
    EXPECT_EQ(source.wait(std::chrono::steady_clock::now() + 10s), FileEventSource::Wake::changed);
    std::thread interrupter([&] { source.interrupt(); });
    // An interrupt from another thread ends a wait that has no deadline.
    EXPECT_EQ(source.wait(std::nullopt), FileEventSource::Wake::stopped);
    interrupter.join();
    // The interrupt stays in force, so every later wait ends as stopped too.
    EXPECT_EQ(source.wait(std::nullopt), FileEventSource::Wake::stopped) << "an interrupt lasts";
}

}  // namespace
}  // namespace zarnith
