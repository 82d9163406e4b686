// SPDX-License-Identifier: Apache-2.0
#include "server/SpaceService.h"

#include <algorithm>
#include <chrono>

#include "protocol/FileTime.h"
#include "protocol/ServerManifest.h"
#include "server/Tokens.h"

namespace zarnith::server {

Result<std::optional<TokenRecord>> SpaceService::authenticate(std::string_view token) {
    return store_.findToken(Tokens::digest(token));
}

Result<std::string> SpaceService::addToken(const std::string& name, const std::string& space) {
    std::string token = Tokens::generate();
    if (const std::error_code error = store_.addToken(name, space, Tokens::digest(token)))
        return error;
    return token;
}

Result<std::string> SpaceService::manifestBody(const std::string& space) {
    auto entries = store_.entries(space);
    if (!entries)
        return entries.error();
    Manifest manifest;
    manifest.reserve(entries->size());
    for (Entry& entry : *entries) {
        if (entry.kind == Entry::Kind::file)
            manifest.emplace(std::move(entry.path), entry.timeNs);
    }
    return ServerManifest::write(manifest);
}

Result<Rules::Reconciliation> SpaceService::reconciliation(const std::string& space, const Manifest& manifest) {
    auto entries = store_.entries(space);
    if (!entries)
        return entries.error();
    std::error_code failure;
    auto result = Rules::reconcile(*entries, manifest, [&](const std::string& key, std::int64_t time) {
        auto held = store_.heldTime(space, key, time);
        if (!held)
            failure = held.error();
        // Unsure counts as held: a device is then sent the winner, as without conflicts.
        return !held || *held;
    });
    if (failure)
        return failure;
    return result;
}

Result<std::vector<Version>> SpaceService::versions(const std::string& space, std::string_view path) {
    return store_.versions(space, Rules::key(path));
}

Result<std::optional<SpaceService::Restored>> SpaceService::restore(const std::string& space, std::string_view path,
                                                                    std::optional<std::int64_t> at) {
    const std::string key = Rules::key(path);
    auto kept = store_.versions(space, key);
    if (!kept)
        return kept.error();
    const auto version =
        std::find_if(kept->begin(), kept->end(), [&](const Version& v) { return !at || v.mtimeNs == *at; });
    if (version == kept->end())
        return std::optional<Restored>();
    // Without a source: the store records the content it keeps.
    Change change;
    change.space = space;
    change.entry = {.kind = Entry::Kind::file,
                    .path = key,
                    // In the form devices keep file times in: a device sets it on the file and
                    // reads back exactly this, so the device and the space agree on it.
                    .timeNs = FileTime::kept(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count()),
                    .hash = version->hash,
                    .size = version->size,
                    .device = ""};
    auto result = store_.apply(std::span<const Change>(&change, 1));
    if (!result)
        return result.error();
    return std::optional<Restored>(Restored{*version, result->front().outcome});
}

bool followUpNeedsHeldTime(const Change& change, const ChangeResult& result) {
    const Entry& entry = change.entry;
    return result.outcome == Outcome::stale && result.current && entry.kind == Entry::Kind::file &&
           (result.current->kind == Entry::Kind::deletion || result.current->hash != entry.hash);
}

FollowUps followUps(const Change& change, const ChangeResult& result, std::string_view device,
                    std::optional<bool> timeWasHeld) {
    FollowUps next;
    const auto keepCopy = [&] {
        Change copy = change;
        copy.entry.path = Rules::key(Rules::conflictPath(change.entry.path, device, change.entry.timeNs));
        copy.editedOffline = false;
        next.conflictCopy = std::move(copy);
    };
    switch (result.outcome) {
    case Outcome::accepted:
    case Outcome::unchanged: break;
    // A put that lost while connected (another device's newer edit got in first) is still kept
    // when its content is one the space never held, so that no device's writing is lost.
    case Outcome::stale:
        if (!result.current)
            break;
        if (followUpNeedsHeldTime(change, result) && timeWasHeld == false)
            keepCopy();
        next.sendBack = result.current;
        break;
    // The copy reaches every device, the sender included; the sender is then given the winner.
    case Outcome::conflict:
        keepCopy();
        if (!result.current)
            break;
        // A device keeps its own file against a put of the same time, so the loser would never
        // take the winner: the winner is recorded again a moment later, which every device takes.
        // Without a source: the store records the content it holds.
        if (result.current->timeNs == change.entry.timeNs) {
            Change winner;
            winner.space = change.space;
            winner.entry = *result.current;
            winner.entry.timeNs = Rules::momentAfter(winner.entry.timeNs);
            next.retimedWinner = std::move(winner);
        } else {
            next.sendBack = result.current;
        }
        break;
    }
    return next;
}

}  // namespace zarnith::server
