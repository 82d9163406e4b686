// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/Rules.h"
#include "server/SpaceService.h"

namespace zarnith::server {
namespace {

Entry file(std::int64_t time, std::string hash) {
    Entry entry;
    entry.path = "notes/a.txt";
    entry.timeNs = time;
    entry.hash = std::move(hash);
    entry.size = 1;
    entry.device = "desk";
    entry.sequence = 7;
    return entry;
}

Entry deleted(std::int64_t time) {
    Entry entry;
    entry.kind = Entry::Kind::deletion;
    entry.path = "notes/a.txt";
    entry.timeNs = time;
    return entry;
}

// What follows each outcome for the device that sent the change, whatever front end it came by.
TEST(FollowUpsTest, Table) {
    struct Case {
        const char* what;
        Entry sent;
        Outcome outcome;
        Entry current;
        std::optional<bool> timeWasHeld;
        bool asksHeldTime;
        bool copy;
        bool retime;
        bool sendsCurrent;
    };
    const Entry held = file(20, "A");
    const std::vector<Case> cases = {
        {"accepted", file(30, "B"), Outcome::accepted, file(30, "B"), std::nullopt, false, false, false, false},
        {"unchanged", file(20, "A"), Outcome::unchanged, held, std::nullopt, false, false, false, false},
        {"stale, the same content", file(10, "A"), Outcome::stale, held, std::nullopt, false, false, false, true},
        {"stale, other content at a time the space held", file(10, "B"), Outcome::stale, held, true, true, false, false,
         true},
        {"stale, other content at a time new to the space", file(10, "B"), Outcome::stale, held, false, true, true,
         false, true},
        {"stale, other content, unsure whether held", file(10, "B"), Outcome::stale, held, std::nullopt, true, false,
         false, true},
        {"stale against a deletion", file(10, "B"), Outcome::stale, deleted(20), false, true, true, false, true},
        {"a stale deletion", deleted(10), Outcome::stale, held, std::nullopt, false, false, false, true},
        {"conflict, an older offline edit", file(10, "B"), Outcome::conflict, held, std::nullopt, false, true, false,
         true},
        {"conflict at the same time", file(20, "B"), Outcome::conflict, held, std::nullopt, false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Change change;
        change.space = "team";
        change.entry = c.sent;
        change.entry.device = "laptop";
        ChangeResult result;
        result.outcome = c.outcome;
        result.current = c.current;
        EXPECT_EQ(followUpNeedsHeldTime(change, result), c.asksHeldTime);
        const FollowUps next = followUps(change, result, "laptop", c.timeWasHeld);
        ASSERT_EQ(next.conflictCopy.has_value(), c.copy);
        if (c.copy) {
            EXPECT_EQ(next.conflictCopy->space, "team");
            EXPECT_EQ(next.conflictCopy->entry.path,
                      Rules::key(Rules::conflictPath("notes/a.txt", "laptop", c.sent.timeNs)));
            EXPECT_EQ(next.conflictCopy->entry.hash, c.sent.hash);
            EXPECT_FALSE(next.conflictCopy->editedOffline);
        }
        ASSERT_EQ(next.retimedWinner.has_value(), c.retime);
        if (c.retime) {
            // The winner again, a moment later, naming the content the store holds.
            EXPECT_EQ(next.retimedWinner->entry.hash, c.current.hash);
            EXPECT_EQ(next.retimedWinner->entry.timeNs, Rules::momentAfter(c.current.timeNs));
            EXPECT_FALSE(next.retimedWinner->bytes || next.retimedWinner->staged);
        }
        ASSERT_EQ(next.sendBack.has_value(), c.sendsCurrent);
        if (c.sendsCurrent) {
            EXPECT_EQ(*next.sendBack, c.current);
        }
    }
}

}  // namespace
}  // namespace zarnith::server
