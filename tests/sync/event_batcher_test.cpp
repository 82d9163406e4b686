// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <vector>

#include "sync/EventBatcher.h"

namespace zarnith {
namespace {

using namespace std::chrono_literals;
using TimePoint = EventBatcher::TimePoint;

constexpr Duration kLatency = 500ms;
const TimePoint t0 = TimePoint{} + 1h;

TEST(EventBatcherTest, NothingIsDueWithoutEvents) {
    EventBatcher batcher(kLatency);
    EXPECT_FALSE(batcher.deadline());
    EXPECT_FALSE(batcher.takeDue(t0));
    EXPECT_FALSE(batcher.takeDue(t0 + 1h));
}

TEST(EventBatcherTest, FirstEventAfterQuietIsDueAtOnce) {
    EventBatcher batcher(kLatency);
    batcher.noteEvent(t0);
    EXPECT_EQ(batcher.deadline(), t0);
    EXPECT_TRUE(batcher.takeDue(t0));
    EXPECT_FALSE(batcher.deadline());
    EXPECT_FALSE(batcher.takeDue(t0 + 1h)) << "a delivery is taken once";

    // A later change after a quiet period is again delivered without delay.
    batcher.noteEvent(t0 + 2s);
    EXPECT_TRUE(batcher.takeDue(t0 + 2s));
}

TEST(EventBatcherTest, EventsWithinTheIntervalAreGatheredIntoOneDelivery) {
    EventBatcher batcher(kLatency);
    batcher.noteEvent(t0);
    ASSERT_TRUE(batcher.takeDue(t0));

    for (auto at : {t0 + 100ms, t0 + 200ms, t0 + 450ms}) {
        batcher.noteEvent(at);
        EXPECT_FALSE(batcher.takeDue(at));
    }
    EXPECT_EQ(batcher.deadline(), t0 + kLatency);
    EXPECT_FALSE(batcher.takeDue(t0 + kLatency - 1ns));
    EXPECT_TRUE(batcher.takeDue(t0 + kLatency));
    EXPECT_FALSE(batcher.deadline());
}

TEST(EventBatcherTest, ALateDeliveryStartsTheNextInterval) {
    EventBatcher batcher(kLatency);
    batcher.noteEvent(t0);
    ASSERT_TRUE(batcher.takeDue(t0));
    batcher.noteEvent(t0 + 100ms);
    // The waiting thread woke up late: the next interval runs from the delivery it actually made.
    ASSERT_TRUE(batcher.takeDue(t0 + 700ms));
    batcher.noteEvent(t0 + 800ms);
    EXPECT_EQ(batcher.deadline(), t0 + 1200ms);
}

// A change every 10 ms for 2 seconds, driven the way the watcher's thread drives the batcher:
// about one delivery per latency, the first one at once, never two within one latency.
TEST(EventBatcherTest, BurstIsDeliveredAboutOncePerLatency) {
    EventBatcher batcher(kLatency);
    std::vector<TimePoint> deliveries;
    for (TimePoint now = t0; now <= t0 + 2s; now += 10ms) {
        if (now < t0 + 2s)
            batcher.noteEvent(now);
        if (batcher.takeDue(now))
            deliveries.push_back(now);
    }
    while (auto due = batcher.deadline()) {
        ASSERT_TRUE(batcher.takeDue(*due));
        deliveries.push_back(*due);
    }

    ASSERT_FALSE(deliveries.empty());
    EXPECT_EQ(deliveries.front(), t0);
    EXPECT_GE(deliveries.size(), 4u);
    EXPECT_LE(deliveries.size(), 6u);
    for (std::size_t i = 1; i < deliveries.size(); ++i)
        EXPECT_GE(deliveries[i] - deliveries[i - 1], kLatency) << "delivery " << i;
    EXPECT_GE(deliveries.back(), t0 + 2s - 10ms) << "the tail of the burst is delivered too";
}

// A spacing longer than the latency takes its place, both for gathering and for the quiet period
// after which a change is delivered at once; a shorter one changes nothing.
TEST(EventBatcherTest, ASpacingLongerThanTheLatencyTakesItsPlace) {
    struct Case {
        Duration spacing;
        Duration apart;
    };
    for (const Case& c : {Case{2s, 2s}, Case{100ms, kLatency}, Case{0ns, kLatency}}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.spacing).count());
        EventBatcher batcher(kLatency);
        batcher.spaceBy(c.spacing);
        batcher.noteEvent(t0);
        ASSERT_TRUE(batcher.takeDue(t0)) << "the first change after a quiet period is not held back";
        batcher.noteEvent(t0 + 10ms);
        EXPECT_EQ(batcher.deadline(), t0 + c.apart);
        EXPECT_FALSE(batcher.takeDue(t0 + c.apart - 1ns));
        EXPECT_TRUE(batcher.takeDue(t0 + c.apart));
        batcher.noteEvent(t0 + c.apart + c.apart);
        EXPECT_TRUE(batcher.takeDue(t0 + c.apart + c.apart)) << "quiet for the spacing: due at once";
    }
}

}  // namespace
}  // namespace zarnith
