// SPDX-License-Identifier: Apache-2.0
#include "server/Rules.h"

#include <algorithm>
#include <ctime>

#include "protocol/FileTime.h"
#include "protocol/PathRules.h"

namespace zarnith::server::Rules {
namespace {

bool isFile(const Entry& entry) { return entry.kind == Entry::Kind::file; }

// A name a device chose, made fit to stand inside a file name.
std::string fileNameSafe(std::string_view device) {
    // Builds at most 64 bytes, stepping one whole UTF-8 sequence at a time so that the cut never
    // falls inside a character.
    std::string name;
    for (std::size_t i = 0; i < device.size();) {
        // Whole characters only: a name cut inside one is not UTF-8, and devices refuse it.
        const auto lead = static_cast<unsigned char>(device[i]);
        // The lead byte gives the sequence length; a stray continuation byte counts as one.
        // Example: 63 ASCII bytes followed by "é" (two bytes) gives 65 > 64, so the result stops
        // at the 63 bytes.
        const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
        if (name.size() + length > 64)
            break;
        // Clamped to the input's end, so a sequence cut short at the end of the input is copied as
        // far as it goes without reading past it.
        for (const std::size_t end = std::min(i + length, device.size()); i < end; ++i) {
            const char c = device[i];
            const auto byte = static_cast<unsigned char>(c);
            // Slashes and backslashes would split the name into folders, and control bytes are
            // unfit for file names; each becomes '_'.
            name.push_back(c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f ? '_' : c);
        }
    }
    // An empty device name, or one whose first character alone exceeds 64 bytes, falls back to
    // "device".
    return name.empty() ? "device" : name;
}

std::string utcStamp(std::int64_t timeNs) {
    // Division truncates toward zero, so a negative time with a remainder is moved down one
    // second: -1 ns becomes second -1, the last second before the epoch, not second 0.
    std::time_t seconds = static_cast<std::time_t>(timeNs / 1'000'000'000);
    if (timeNs < 0 && timeNs % 1'000'000'000 != 0)
        --seconds;
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char text[32];
    // strftime returns 0 when the text did not fit; a placeholder of the same shape is used
    // instead.
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H%M%S", &parts) == 0)
        return "0000-00-00 000000";
    return text;
}

// Splits the path into its folder (with its trailing slash) and last name, then inserts the marker
// before the extension: "docs/report.txt" from "laptop" becomes "docs/report (conflict laptop
// STAMP).txt".
std::string withConflictName(std::string_view path, std::string_view device, std::int64_t timeNs) {
    const std::size_t slash = path.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // A leading dot starts a hidden name, not an extension.
    const std::size_t dot = name.rfind('.');
    // Only the last dot counts, so "a.tar.gz" keeps ".gz" as its extension, and a dot at position
    // 0 (".bashrc") leaves no extension.
    const bool hasExtension = dot != std::string_view::npos && dot > 0;
    const std::string_view stem = hasExtension ? name.substr(0, dot) : name;
    const std::string_view extension = hasExtension ? name.substr(dot) : std::string_view();
    return std::string(folder) + std::string(stem) + " (conflict " + std::string(device) + " " + utcStamp(timeNs) +
           ")" + std::string(extension);
}

}  // namespace

Outcome decide(const std::optional<Entry>& current, const Change& change) {
    const Entry& incoming = change.entry;
    if (!current)
        return Outcome::accepted;
    if (incoming.timeNs > current->timeNs)
        return Outcome::accepted;
    // The incoming deletion is not later: against a file the device is sent that file (stale);
    // against a deletion nothing changes.
    if (!isFile(incoming))
        return isFile(*current) ? Outcome::stale : Outcome::unchanged;
    const bool sameContent = isFile(*current) && current->hash == incoming.hash;
    // Two files at one time: the same hash changes nothing, and differing content is a conflict.
    if (incoming.timeNs == current->timeNs && isFile(*current))
        return sameContent ? Outcome::unchanged : Outcome::conflict;
    // Reached for an older file, or for a file whose time equals that of a held deletion;
    // sameContent is false against a deletion.
    return change.editedOffline && !sameContent ? Outcome::conflict : Outcome::stale;
}

std::int64_t momentAfter(std::int64_t timeNs) {
    // Adds one microsecond, then splits it into seconds and nanoseconds with the remainder kept in
    // [0, 1e9): -2000 ns gives -1000, then second -1 with 999999000 ns.
    const std::int64_t later = timeNs + 1000;
    std::int64_t seconds = later / 1'000'000'000;
    std::int64_t nanoseconds = later % 1'000'000'000;
    if (nanoseconds < 0) {
        nanoseconds += 1'000'000'000;
        seconds -= 1;
    }
    const std::int64_t kept = FileTime::nanoseconds({static_cast<time_t>(seconds), static_cast<long>(nanoseconds)});
    // If converting to the devices' form rounded the time back to or below timeNs, the unrounded
    // time is used, so the result is always later.
    return kept > timeNs ? kept : later;
}

std::string key(std::string_view path) {
    // The pieces the client's file operations walk: "a//b", "./a/b", "/a/b" and "a\\b" name one file.
    std::string joined;
    for (const std::string& name : PathRules::components(path)) {
        if (!joined.empty())
            joined += '/';
        joined += name;
    }
    return canonicalForm(joined);
}

Reconciliation reconcile(const std::vector<Entry>& space, const Manifest& manifest,
                         const std::function<bool(const std::string& key, std::int64_t time)>& wasHeld) {
    Reconciliation result;
    PathMap<const Entry*> held;
    held.reserve(space.size());
    for (const Entry& entry : space)
        held.emplace(entry.path, &entry);

    for (const auto& [path, clientTime] : manifest) {
        // Paths the rules refuse are skipped entirely: neither requested nor answered.
        if (!PathRules::isAcceptedFromServer(path))
            continue;
        const auto found = held.find(path);
        if (found == held.end()) {
            result.requests.push_back(path);
            continue;
        }
        const Entry& entry = *found->second;
        // A device time newer than the space's asks the device for its copy; equal times on a file
        // call for nothing.
        if (clientTime > entry.timeNs) {
            result.requests.push_back(path);
        } else if (clientTime < entry.timeNs || (!isFile(entry) && clientTime == entry.timeNs)) {
            // The device's copy loses. If the space never held it, it is an edit made offline:
            // ask for it first, so that it is kept beside the winner rather than overwritten.
            if (wasHeld(entry.path, clientTime)) {
                (isFile(entry) ? result.puts : result.deletes).push_back(entry);
            } else {
                result.requests.push_back(path);
                result.offlineEdits.push_back(entry.path);
            }
        }
    }
    // Files the manifest does not list are sent; deletions it does not list are not, since the
    // device has nothing there to delete.
    for (const Entry& entry : space) {
        if (isFile(entry) && !manifest.contains(entry.path) && PathRules::isAcceptedFromServer(entry.path))
            result.puts.push_back(entry);
    }
    return result;
}

std::string conflictPath(std::string_view path, std::string_view device, std::int64_t timeNs) {
    // If the reduced device name still makes the path unacceptable, "device" is used in its place.
    std::string candidate = withConflictName(path, fileNameSafe(device), timeNs);
    if (!PathRules::isAcceptedFromServer(candidate))
        candidate = withConflictName(path, "device", timeNs);
    return candidate;
}

}  // namespace zarnith::server::Rules
