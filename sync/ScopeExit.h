// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <utility>

namespace zarnith {

// Runs `onExit` when the scope ends, whichever way it ends: a return, an exception, or the
// destruction of a coroutine frame that never finished.
template <class OnExit>
class [[nodiscard]] ScopeExit {
public:
    explicit ScopeExit(OnExit onExit) : onExit_(std::move(onExit)) {}
    ~ScopeExit() { onExit_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    OnExit onExit_;
};

}  // namespace zarnith
