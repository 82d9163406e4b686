// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>

namespace zarnith::FileTime {

// The value of a time that cannot be read or lies outside the range: before every real time.
inline constexpr std::int64_t unknown = std::numeric_limits<std::int64_t>::min();

// A file time as the engine's signed 64-bit nanoseconds since 1970: the time as the double nearest
// to it in seconds, times 1e9 in double precision, truncated toward zero. Present-day times thus
// come out as multiples of 256 ns; every manifest, message and comparison uses this one value.
// `unknown` when the result does not fit.
std::int64_t nanoseconds(const struct timespec& time);

// The same form of an arbitrary count of nanoseconds (a clock's reading, a time computed from
// another): what a device that sets it on a file reads back.
std::int64_t kept(std::int64_t ns);

// A microsecond after `ns`, in the form of nanoseconds(): later than `ns` however it is rounded.
std::int64_t momentAfter(std::int64_t ns);

}  // namespace zarnith::FileTime
