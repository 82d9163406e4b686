// SPDX-License-Identifier: Apache-2.0
#include "protocol/Extensions.h"

#include <algorithm>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "protocol/ZarnithError.h"

namespace zarnith::Extensions {
namespace {

// Writes the JSON object by hand so members follow the map's sorted order; each name goes through
// the JSON serializer so it is quoted and escaped, and each revision is written as a decimal, e.g.
// {"versions":1}.
std::string extensionsText(const Set& set) {
    // In the set's order, so the text is the same on every run.
    std::string text = "{";
    for (const auto& [name, revision] : set) {
        // Anything past the opening brace means a member is already written, so every member but
        // the first is preceded by a comma.
        if (text.size() > 1)
            text += ',';
        text += boost::json::serialize(boost::json::string(name)) + ":" + std::to_string(revision);
    }
    return text + "}";
}

std::string knownText(const Messages::KnownPaths& known) {
    boost::json::object members;
    members.reserve(known.size());
    for (const auto& [path, state] : known) {
        // A path is sent by its content hash only when it has no version but does have a hash;
        // otherwise its version is sent, even if that is noVersion.
        if (state.version == Messages::noVersion && !state.hash.empty())
            members[path] = state.hash;
        else
            members[path] = state.version;
    }
    return boost::json::serialize(members);
}

}  // namespace

bool isName(std::string_view text) {
    if (text.empty() || text.size() > maxNameLength || text.front() < 'a' || text.front() > 'z')
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Set spoken() { return {{std::string(versions), versionsRevision}}; }

// Walks our set and keeps only the names the peer also has, at the lower revision: ours {versions:
// 3} and theirs {versions: 1, x: 2} give {versions: 1}.
Set common(const Set& ours, const Set& theirs) {
    Set both;
    for (const auto& [name, revision] : ours) {
        if (const auto found = theirs.find(name); found != theirs.end())
            both.emplace(name, std::min(revision, found->second));
    }
    return both;
}

bool canHoldTo(const Set& agreed, const Set& taken) {
    // An empty agreement can always be held to.
    return std::all_of(agreed.begin(), agreed.end(), [&](const auto& item) {
        const auto found = taken.find(item.first);
        return found != taken.end() && item.second <= found->second;
    });
}

std::string offer(const Set& offered) { return R"({"type":"offer","extensions":)" + extensionsText(offered) + "}"; }

std::string take(const Set& taken, const Messages::KnownPaths& known) {
    std::string text = R"({"type":"take","extensions":)" + extensionsText(taken);
    if (taken.contains(versions))
        text += R"(,"known":)" + knownText(known);
    return text + "}";
}

std::string agreed(const Set& inForce) { return R"({"type":"agreed","extensions":)" + extensionsText(inForce) + "}"; }

Result<Set> read(const boost::json::object& message) {
    const boost::json::value* value = message.if_contains("extensions");
    // The member limit is checked before any filtering, so 33 members give badMessage even if all
    // of them would be skipped.
    if (!value || !value->is_object() || value->get_object().size() > maxExtensions)
        return ZarnithError::badMessage;
    Set set;
    for (const auto& member : value->get_object()) {
        const std::string_view name(member.key().data(), member.key().size());
        const boost::json::value& revision = member.value();
        // A revision given as a double, such as 1.0, or outside 1 to maxRevision is skipped, not
        // treated as an error.
        if (!isName(name) || !revision.is_int64() || revision.get_int64() < 1 || revision.get_int64() > maxRevision)
            continue;
        set.emplace(name, revision.get_int64());
    }
    return set;
}

}  // namespace zarnith::Extensions
