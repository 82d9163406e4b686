// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/FileSystem.h"

namespace zarnith::DirectoryWalk {

// A regular file found below the walked folder.
struct FoundFile {
    std::string relative;  // names joined by "/", as found on disk
    struct timespec modified;
    // The rest of what identifies the file's present content, for the hash cache.
    struct timespec changed;
    std::uint64_t device;
    std::uint64_t inode;
    std::int64_t size;
};

// What a walk found.
struct Listing {
    std::vector<FoundFile> files;
    // Names that two or more entries of one folder spell in different Unicode forms ("dir/café"),
    // each once, in composed form. None of those entries is listed or entered: the engine cannot
    // tell which of them a path names.
    std::vector<std::string> clashes;
};

// Every regular file below `root`, in no particular order, except those whose name `skip` is true
// for. Symbolic links are never followed and never listed; hidden entries (names beginning with
// ".") are passed over and hidden folders not entered. A name that is not valid UTF-8 cannot be
// written in the sync protocol's JSON, so such an entry, and a folder's whole content, is passed
// over too. A folder that cannot be opened or read is passed over and the walk goes on.
// Folders are listed on several threads at once: `skip` must be safe to call concurrently.
// Nothing when `root` itself cannot be opened as a folder. Every file operation goes through `files`.
std::optional<Listing> listFiles(const FileSystem& files, const std::filesystem::path& root,
                                 const std::function<bool(std::string_view name)>& skip);

}  // namespace zarnith::DirectoryWalk
