// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <optional>

#include "sync/SyncConfig.h"

namespace zarnith {

// Groups file-system events into deliveries with a leading edge: after a quiet period of at least
// `latency` the first event is due at once; events that follow are gathered and fall due together
// once `latency` has passed since the previous delivery. So there is at most one delivery per
// `latency`, and the first change after a pause is never held back.
//
// It keeps no clock of its own: every call is given the current moment, so tests move time by hand.
class EventBatcher {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit EventBatcher(Duration latency);

    void noteEvent(TimePoint now);
    // When the gathered events fall due; none while nothing is gathered.
    std::optional<TimePoint> deadline() const;
    // True when gathered events are due at `now`; the caller delivers them, and the batcher counts
    // that as the delivery from which the next interval runs.
    bool takeDue(TimePoint now);
    // Deliveries from now on at least `atLeast` apart, when that is longer than the latency.
    void spaceBy(Duration atLeast) { spacing_ = atLeast; }

private:
    Duration latency_;
    Duration spacing_{0};
    std::optional<TimePoint> firstPendingAt_;
    std::optional<TimePoint> lastDeliveryAt_;
};

}  // namespace zarnith
