// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shell/KeyRepeat.h"

namespace zarnith {
namespace {

// One key event: a press or a release with its 32-bit timestamp, which can wrap around.
struct Event {
    bool isPress;
    std::uint32_t time;
};
Event press(std::uint32_t time) { return {true, time}; }
Event release(std::uint32_t time) { return {false, time}; }

// These cases show the rules. A press counts as new if no press came before it, if it comes
// strictly after the last release, or if it comes 2000 or more after the last press. A release at
// 150 then a press at 151 is new, but a release and press both at 760 is a repeat. With no
// release, 100 then 2100 is new, while 100 then 2099 is a repeat. In the wrap case, 0xffffff00 to
// 0x100 is a gap of 512 modulo 2^32, so it is a repeat.
TEST(KeyRepeat, CountsOnlyNewPresses) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::vector<std::uint32_t> newPresses;  // times of the presses taken as new
    };
    const Case cases[] = {
        {"a press and its release", {press(100), release(180)}, {100}},
        {"auto-repeat as presses only", {press(100), press(760), press(800), press(840), release(900)}, {100}},
        {"auto-repeat as release and press at the same time",
         {press(100), release(760), press(760), release(800), press(800), release(870)},
         {100}},
        {"two presses a moment apart", {press(100), release(150), press(151), release(200)}, {100, 151}},
        {"a release lost: held silent past the limit", {press(100), press(2100)}, {100, 2100}},
        {"a release lost: a press just within the limit is still a repeat", {press(100), press(2099)}, {100}},
        {"the server's clock wraps while the key is held",
         {press(0xffff'ff00), press(0x0000'0100), release(0x0000'0200), press(0x0000'0300)},
         {0xffff'ff00, 0x0000'0300}},
        {"a release before any press", {release(50), press(60)}, {60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyRepeat repeat;
        std::vector<std::uint32_t> newPresses;
        for (const Event& event : c.events) {
            // A release only updates the state. Only press returns a verdict, and only true
            // verdicts are collected.
            if (!event.isPress)
                repeat.release(event.time);
            else if (repeat.press(event.time))
                newPresses.push_back(event.time);
        }
        EXPECT_EQ(newPresses, c.newPresses);
    }
}

}  // namespace
}  // namespace zarnith
