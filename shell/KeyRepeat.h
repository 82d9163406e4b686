// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

namespace zarnith {

// Tells a new press of a held key from the desktop's auto-repeat, which X11 sends in either of two
// forms: further presses without a release between them, or a release and a press with the same
// time. Times are the X server's milliseconds, which wrap around at 2^32.
class KeyRepeat {
public:
    // A key held this long without any event counts as released, so that a lost release cannot
    // swallow the next real press. Auto-repeat starts well within this and then repeats many
    // times a second.
    static constexpr std::uint32_t silenceMs = 2000;

    // True for a new press; false for a repeat of the key still held.
    bool press(std::uint32_t time);
    void release(std::uint32_t time);

private:
    enum class Key {
        up,
        down,
        // up, unless a press with the same time follows: then it was auto-repeat's release
        released,
    };
    Key key_ = Key::up;
    std::uint32_t lastEventTime_ = 0;
};

}  // namespace zarnith
