// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/FileIndex.h"

namespace zarnith {

// What the engine knew when it last ran, kept so that a start can tell what the user did while it
// was not running: a known file that is gone was deleted, one whose content changed was edited.
//
// One store belongs to one sync folder (its path and the folder at that path) and one server (its
// address and the space the token reaches). A store that is missing, damaged, of another layout or
// made for another folder or server knows nothing: the engine then starts as on its first sync,
// which never deletes anything. Unlike the hash cache this is state, not a speed-up: losing it
// turns deletions made while the engine was not running into nothing.
class EngineState {
public:
    struct Binding {
        std::string folderPath;
        std::uint64_t folderDevice = 0;
        std::uint64_t folderInode = 0;
        std::string serverUrl;
        // Names the space without keeping the token: see spaceIdentity().
        std::string space;
    };
    // What stands for the space the token reaches: a digest of the address and the token, so that
    // the store never holds the token or anything that it could be read back from faster than by
    // guessing.
    static std::string spaceIdentity(std::string_view serverUrl, std::string_view token);

    struct TooLarge {
        std::string path;
        std::uint64_t size = 0;
        std::int64_t mtime = 0;
    };
    struct Known {
        std::vector<std::pair<std::string, FileIndex::Row>> rows;
        std::vector<TooLarge> tooLarge;
    };

    // The store for `binding` in `folder`. Always gives a store; one that cannot be opened or made
    // knows nothing, keeps nothing, and says why in problem().
    static std::unique_ptr<EngineState> open(const std::filesystem::path& folder, const Binding& binding);
    ~EngineState();
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;

    // What the store held when it was opened; empty when it knew nothing.
    const Known& known() const { return known_; }
    // Why the store knew nothing, or cannot keep anything: empty when it opened as it was left.
    const std::string& problem() const { return problem_; }
    bool isUsable() const { return db_ != nullptr; }

    // Records the rows in one transaction: an empty row removes its path. Also replaces the files
    // too large when `tooLarge` is given. Empty when recorded, else why not (the store then keeps
    // nothing more, and says so once in problem()).
    std::string write(const std::vector<std::pair<std::string, FileIndex::Row>>& rows,
                      const std::vector<TooLarge>* tooLarge = nullptr);

    // Removes the store for `binding` (its folder identity aside): a run that could not keep it
    // up to date leaves nothing that a later start would take for what it knew.
    static void discard(const std::filesystem::path& folder, const Binding& binding);

    // Where the store for `binding` lives below `folder`.
    static std::filesystem::path fileFor(const std::filesystem::path& folder, const Binding& binding);

private:
    EngineState() = default;
    std::string openOrMake(const std::filesystem::path& file, const Binding& binding);

    struct Database;
    std::unique_ptr<Database> db_;
    std::filesystem::path file_;
    Known known_;
    std::string problem_;
};

}  // namespace zarnith
