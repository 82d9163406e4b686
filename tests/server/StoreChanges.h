// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/Sha256.h"
#include "server/Store.h"

// Changes as a device would send them, for the store's tests.
namespace zarnith::server::testing {

inline std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline Change put(std::string path, std::int64_t time, std::string bytes, bool editedOffline = false,
                  std::string space = "s") {
    Change change;
    change.space = std::move(space);
    change.bytes = std::make_shared<const std::string>(std::move(bytes));
    change.entry.path = std::move(path);
    change.entry.timeNs = time;
    change.entry.hash = Sha256::of(*change.bytes);
    change.entry.size = change.bytes->size();
    change.entry.device = "laptop";
    change.editedOffline = editedOffline;
    return change;
}

inline Change deletion(std::string path, std::int64_t time, std::string space = "s") {
    Change change;
    change.space = std::move(space);
    change.entry.kind = Entry::Kind::deletion;
    change.entry.path = std::move(path);
    change.entry.timeNs = time;
    change.entry.device = "laptop";
    return change;
}

// The entry a change records, with the sequence number the store gave it.
inline Entry recorded(const Change& change, std::int64_t sequence) {
    Entry entry = change.entry;
    entry.sequence = sequence;
    return entry;
}

}  // namespace zarnith::server::testing
