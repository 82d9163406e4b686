// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "sync/Task.h"
#include "tests/support/RunTask.h"

namespace zarnith {
namespace {

using namespace std::chrono_literals;

using testing::workerPool;

// group.cancelAll() marks every task whose handle is still held as cancelled. The group itself
// stays cancelled afterwards, so a task added later starts out cancelled. The discarded handle
// from the third add has already ended, and cancelAll passes over it.
TEST(TaskGroupTest, CancellingReachesEveryTaskStillRunningAndEveryOneAddedLater) {
    TaskGroup group(workerPool());
    TaskHandle first = group.add();
    TaskHandle second = group.add();
    group.add();  // ended at once: nobody holds it
    EXPECT_FALSE(first->isCancelled());

    group.cancelAll();
    EXPECT_TRUE(first->isCancelled());
    EXPECT_TRUE(second->isCancelled());
    TaskHandle late = group.add();
    EXPECT_TRUE(late->isCancelled());
    EXPECT_FALSE(testing::runTask(late->sleep(1h))) << "its sleeps end at once";
}

TEST(TaskControlTest, CancellingCallsWhatIsRegisteredOnceAndOnlyWhileItIsRegistered) {
    TaskControl task(workerPool());
    int kept = 0;
    int dropped = 0;
    const auto registration = task.whenCancelled([&] { ++kept; });
    {
        // The registration named gone is destroyed at the closing brace, before cancel runs, so
        // its callback is no longer registered and dropped must stay 0.
        const auto gone = task.whenCancelled([&] { ++dropped; });
    }
    task.cancel();
    // The second cancel calls nothing again, so kept remains 1.
    task.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);

    int late = 0;
    const auto afterwards = task.whenCancelled([&] { ++late; });
    EXPECT_EQ(late, 1) << "registered after the cancellation: called at once";
}

}  // namespace
}  // namespace zarnith
