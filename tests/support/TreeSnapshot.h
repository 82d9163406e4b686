// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zarnith::testing {

// Everything below a folder as it stands at one moment: each file's bytes, time and mode, each
// link's target, each folder's mode. Taking two and comparing them shows whatever a scenario
// changed, created or removed that it was not meant to touch.
class TreeSnapshot {
public:
    struct Item {
        enum class Kind { file, directory, link, other } kind = Kind::other;
        std::string content;          // a file's bytes, a link's target
        std::int64_t modifiedNs = 0;  // files only: a folder's time moves with every entry made in it
        unsigned mode = 0;

        bool operator==(const Item&) const = default;
    };

    // Folders that cannot be entered are recorded as they are, without their contents.
    static TreeSnapshot take(const std::filesystem::path& root);

    // One line per path that differs ("changed a/b", "added c", "removed d"), in path order,
    // leaving out the paths that `expected` accepts (relative, with "/" separators).
    std::vector<std::string> differences(const TreeSnapshot& later,
                                         const std::function<bool(std::string_view relative)>& expected = {}) const;

    const std::map<std::string, Item>& items() const { return items_; }

private:
    std::map<std::string, Item> items_;
};

// Accepts `relative` when it is one of `paths` or lies below one of them.
std::function<bool(std::string_view)> within(std::vector<std::string> paths);

}  // namespace zarnith::testing
