// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// A broken invariant is a finding: say which one and abort, so that libFuzzer keeps the input.
#define FUZZ_CHECK(condition, detail)                                                                      \
    do {                                                                                                   \
        if (!(condition)) {                                                                                \
            std::fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s\n  %s\n", __FILE__, __LINE__, #condition, \
                         std::string(detail).c_str());                                                     \
            std::abort();                                                                                  \
        }                                                                                                  \
    } while (false)
