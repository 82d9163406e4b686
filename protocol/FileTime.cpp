// SPDX-License-Identifier: Apache-2.0
#include "protocol/FileTime.h"

#include <array>
#include <cmath>

namespace zarnith::FileTime {
namespace {

__extension__ typedef __int128 Int128;

constexpr std::int64_t nanosPerSecond = 1'000'000'000;

// |candidate * 1e9 - exact| scaled by 2^scale, computed without rounding. `candidate` is a
// positive double below 2^53 with a fractional exponent, so every product fits in 128 bits.
Int128 scaledError(double candidate, Int128 exactNanos, int scale) {
    int exponent = 0;
    const double fraction = std::frexp(candidate, &exponent);
    const auto mantissa = static_cast<std::int64_t>(std::ldexp(fraction, 53));
    const int shift = exponent - 53 + scale;  // >= 0 by the choice of `scale`
    const Int128 value = (static_cast<Int128>(mantissa) * nanosPerSecond) << shift;
    const Int128 difference = value - (exactNanos << scale);
    return difference < 0 ? -difference : difference;
}

// The double nearest to nanos / 1e9, weighing the neighbours of an estimate exactly.
double nearestSecondsExactly(Int128 nanos) {
    const double estimate = static_cast<double>(nanos) / 1e9;
    std::array<double, 5> candidates{};
    candidates[2] = estimate;
    candidates[1] = std::nextafter(estimate, 0.0);
    candidates[0] = std::nextafter(candidates[1], 0.0);
    candidates[3] = std::nextafter(estimate, INFINITY);
    candidates[4] = std::nextafter(candidates[3], INFINITY);

    int scale = 0;
    for (double candidate : candidates) {
        int exponent = 0;
        std::frexp(candidate, &exponent);
        scale = std::max(scale, 53 - exponent);
    }
    double best = estimate;
    Int128 bestError = scaledError(estimate, nanos, scale);
    for (double candidate : candidates) {
        if (candidate <= 0.0)
            continue;
        const Int128 error = scaledError(candidate, nanos, scale);
        if (error < bestError) {
            best = candidate;
            bestError = error;
        }
    }
    return best;
}

// The double nearest to nanos / 1e9 for 0 < nanos < 2^64. Dividing the nearest double of `nanos`
// by 1e9 rounds twice and misses by one step for about a quarter of present-day times. The
// quotient in extended precision is off by at most 2^-64 of itself, a few thousandths of a
// double's step, so rounding it is right unless it lies that close to halfway between two
// doubles; those rare times are settled exactly.
static_assert(std::numeric_limits<long double>::digits >= 64, "the estimate needs extended precision");

double nearestSeconds(Int128 nanos) {
    const long double quotient = static_cast<long double>(static_cast<std::uint64_t>(nanos)) / 1e9L;
    const double rounded = static_cast<double>(quotient);
    const long double neighbour = std::nextafter(rounded, quotient < rounded ? 0.0 : INFINITY);
    const long double step = std::fabs(neighbour - rounded);
    const long double fromHalfway = std::fabs(std::fabs(quotient - rounded) - step / 2);
    if (fromHalfway > step * 0x1p-8L)
        return rounded;
    return nearestSecondsExactly(nanos);
}

}  // namespace

std::int64_t nanoseconds(const struct timespec& time) {
    // Beyond these the result cannot fit, and the exact arithmetic below would not either.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / nanosPerSecond + 1;
    if (time.tv_sec > limit || time.tv_sec < -limit || time.tv_nsec < 0 || time.tv_nsec >= nanosPerSecond)
        return unknown;
    const Int128 exact = static_cast<Int128>(time.tv_sec) * nanosPerSecond + time.tv_nsec;
    if (exact == 0)
        return 0;
    const double magnitude = nearestSeconds(exact < 0 ? -exact : exact);
    const double seconds = exact < 0 ? -magnitude : magnitude;
    const double product = seconds * 1e9;
    if (!(product >= -0x1p63 && product < 0x1p63))
        return unknown;
    return static_cast<std::int64_t>(product);
}

std::int64_t kept(std::int64_t ns) {
    std::int64_t seconds = ns / nanosPerSecond;
    std::int64_t rest = ns % nanosPerSecond;
    if (rest < 0) {
        rest += nanosPerSecond;
        seconds -= 1;
    }
    return nanoseconds({static_cast<time_t>(seconds), static_cast<long>(rest)});
}

std::int64_t momentAfter(std::int64_t ns) {
    if (ns > std::numeric_limits<std::int64_t>::max() - 1000)
        return ns;
    const std::int64_t later = ns + 1000;
    const std::int64_t form = kept(later);
    return form != unknown && form > ns ? form : later;
}

}  // namespace zarnith::FileTime
