// SPDX-License-Identifier: Apache-2.0
#include "shell/KeyRepeat.h"

namespace zarnith {

bool KeyRepeat::press(std::uint32_t time) {
    // Wraps safely: from 0xFFFFFFF0 to 0x10 gives 0x20, which is 32 ms.
    const std::uint32_t sinceLastEvent = time - lastEventTime_;  // modulo 2^32, as the server's clock
    const bool isRepeat =
        (key_ == Key::down && sinceLastEvent < silenceMs) || (key_ == Key::released && sinceLastEvent == 0);
    key_ = Key::down;
    lastEventTime_ = time;
    return !isRepeat;
}

void KeyRepeat::release(std::uint32_t time) {
    key_ = Key::released;
    lastEventTime_ = time;
}

}  // namespace zarnith
