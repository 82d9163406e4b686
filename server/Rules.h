// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/PathKey.h"
#include "server/Store.h"

// The server's rules, as pure functions: how a change fares against what a space holds, what a
// greeting's manifest calls for, and how a conflict copy is named. Every back-end and the front
// end decide through these, so that they agree.
namespace zarnith::server::Rules {

// Newer wins: a file or deletion replaces what the space holds only when its time is later.
// A losing file is a conflict when it was edited offline, or when its time equals the current
// file's with other content; otherwise the device is sent the current entry.
Outcome decide(const std::optional<Entry>& current, const Change& change);

// The key under which a space keeps a path: its pieces joined by single "/", in canonical (NFC)
// form, so that every spelling that clients treat as one path is one entry here too.
std::string key(std::string_view path);

// A microsecond after `timeNs`, in the form devices keep times in: their file times pass through a
// double of seconds, so they hold only multiples of some hundred nanoseconds. What a winner of two
// writes at one time is recorded again at, so that the device that lost takes it.
std::int64_t momentAfter(std::int64_t timeNs);

// What to send a device that greeted with `manifest`, given every entry of its space.
struct Reconciliation {
    std::vector<Entry> deletes;
    std::vector<Entry> puts;
    // Paths in the device's own spelling, in the order of the manifest's iteration.
    std::vector<std::string> requests;
    // Keys of the requested paths whose device time the space never held and which lose to the
    // space's entry: offline edits, kept as conflict copies when they arrive.
    std::vector<std::string> offlineEdits;
};
// `wasHeld(key, time)`: whether the space ever held a file at that key with that time.
Reconciliation reconcile(const std::vector<Entry>& space, const Manifest& manifest,
                         const std::function<bool(const std::string& key, std::int64_t time)>& wasHeld);

// "NAME (conflict DEVICE YYYY-MM-DD HHMMSS).EXT" beside `path`, with the time in UTC. The device
// name is reduced to what a file name can carry, and the result always passes the path rules.
std::string conflictPath(std::string_view path, std::string_view device, std::int64_t timeNs);

}  // namespace zarnith::server::Rules
