// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/PathKey.h"
#include "protocol/Result.h"
#include "server/Rules.h"
#include "server/Store.h"

namespace zarnith::server {

// What a front end or a command asks of the spaces in one store: tokens, the manifest, a
// greeting's reconciliation, versions and restores, and what follows the store's decision on a
// device's change. Every call runs on the caller's thread and takes as long as the store does:
// the server calls it on its store thread, a command directly.
class SpaceService {
public:
    explicit SpaceService(Store& store) : store_(store) {}

    // --- Tokens ---
    // The space a token belongs to; nothing for a token unknown or revoked.
    Result<std::optional<TokenRecord>> authenticate(std::string_view token);
    // A new token named `name` for `space`, to be shown once: the store keeps only its digest.
    // std::errc::file_exists when the name is taken.
    Result<std::string> addToken(const std::string& name, const std::string& space);
    Result<std::vector<TokenRecord>> listTokens() { return store_.listTokens(); }
    // False when no token has that name.
    Result<bool> revokeToken(const std::string& name) { return store_.revokeToken(name); }

    // --- Files ---
    // The manifest endpoint's body for a space: each live file with its time.
    Result<std::string> manifestBody(const std::string& space);
    // What a device that greeted with `manifest` is to be sent.
    Result<Rules::Reconciliation> reconciliation(const std::string& space, const Manifest& manifest);
    Result<bool> heldTime(const std::string& space, const std::string& path, std::int64_t mtimeNs) {
        return store_.heldTime(space, path, mtimeNs);
    }

    // --- Versions ---
    // The kept versions of the file at `path` (in any spelling), newest first.
    Result<std::vector<Version>> versions(const std::string& space, std::string_view path);
    struct Restored {
        Version version;                      // what was brought back
        Outcome outcome = Outcome::accepted;  // anything else: the space holds a newer entry
    };
    // Brings a kept version back as the newest entry, at the time of now: the latest kept one, or
    // the one whose mtime is `at`. Nothing when no kept version matches.
    Result<std::optional<Restored>> restore(const std::string& space, std::string_view path,
                                            std::optional<std::int64_t> at);

private:
    Store& store_;
};

// What follows the store's decision on a change a device sent: the change to record on its
// behalf and the entry to send back to it. Decided here for every front end alike.
struct FollowUps {
    // The device's file kept beside the winner under a conflict name; it reaches every device.
    std::optional<Change> conflictCopy;
    // The winner of two writes at one time, recorded again a moment later so that the device that
    // lost takes it; it reaches every device.
    std::optional<Change> retimedWinner;
    // The space's entry, for the device alone.
    std::optional<Entry> sendBack;
};
// Whether followUps() needs to know if the space ever held the change's time: for a stale file of
// other content, which is kept as a conflict copy when its time is new to the space.
bool followUpNeedsHeldTime(const Change& change, const ChangeResult& result);
// `timeWasHeld` as the store answered, where followUpNeedsHeldTime(); nothing when unsure, which
// counts as held.
FollowUps followUps(const Change& change, const ChangeResult& result, std::string_view device,
                    std::optional<bool> timeWasHeld = std::nullopt);

}  // namespace zarnith::server
