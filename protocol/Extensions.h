// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "protocol/Messages.h"
#include "protocol/Result.h"

// What both ends speak beyond the plain protocol, agreed after the greeting (docs/protocol.md):
// the server offers, a device takes up, the server answers with what is in force.
namespace zarnith::Extensions {

// Each extension by name, with its revision: what a peer offers is the highest revision it
// speaks, what is agreed the lower of the two.
using Set = std::map<std::string, std::int64_t, std::less<>>;

inline constexpr std::string_view versions = "versions";
inline constexpr std::int64_t versionsRevision = 1;

inline constexpr std::size_t maxExtensions = 32;
inline constexpr std::size_t maxNameLength = 32;
inline constexpr std::int64_t maxRevision = 2'147'483'647;

// A lowercase ASCII letter, then letters, digits and "-", at most maxNameLength in all.
bool isName(std::string_view text);

// What this build speaks.
Set spoken();

// The revision of each name both sets hold: the lower of the two.
Set common(const Set& ours, const Set& theirs);
// Whether a device that took up `taken` can hold to `agreed`: every name agreed was taken, at no
// higher revision. A device ends a connection whose agreement it cannot hold to.
bool canHoldTo(const Set& agreed, const Set& taken);

// --- Building ---
std::string offer(const Set& offered);
// A take-up lists what the device knows only when it takes up the versions extension.
std::string take(const Set& taken, const Messages::KnownPaths& known);
std::string agreed(const Set& inForce);

// --- Reading ---
// The message's "extensions": members whose name or revision is of another form are left out, as
// unknown names are by their users. badMessage when it is missing, not an object, or holds more
// than maxExtensions members.
Result<Set> read(const boost::json::object& message);

}  // namespace zarnith::Extensions
