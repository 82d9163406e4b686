// SPDX-License-Identifier: Apache-2.0
#include "sync/EventBatcher.h"

#include <algorithm>

namespace zarnith {

EventBatcher::EventBatcher(Duration latency) : latency_(latency) {}

void EventBatcher::noteEvent(TimePoint now) {
    if (!firstPendingAt_)
        firstPendingAt_ = now;
}

// With no earlier delivery, due at the first event; otherwise at the later of that event and the
// last delivery plus the larger of latency and spacing. Example: latency 500 ms, delivery at 0,
// event at 100 ms gives a due time of 500 ms.
std::optional<EventBatcher::TimePoint> EventBatcher::deadline() const {
    if (!firstPendingAt_)
        return std::nullopt;
    if (!lastDeliveryAt_)
        return *firstPendingAt_;
    return std::max(*firstPendingAt_, *lastDeliveryAt_ + std::max(latency_, spacing_));
}

bool EventBatcher::takeDue(TimePoint now) {
    const auto due = deadline();
    if (!due || now < *due)
        return false;
    firstPendingAt_.reset();
    lastDeliveryAt_ = now;
    return true;
}

}  // namespace zarnith
