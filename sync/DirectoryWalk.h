#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <string_view>

namespace zarnith::DirectoryWalk {

// A regular file found below the walked folder.
struct FoundFile {
    std::string_view relative;  // names joined by "/", as found on disk; valid only during the call
    std::string_view name;      // the last of them
    struct timespec modified;
};

// Calls `visit` for every regular file below `root`, in no particular order. Symbolic links are
// never followed and never reported; hidden entries (names beginning with ".") are passed over and
// hidden folders not entered. A name that is not valid UTF-8 cannot be written in the sync
// protocol's JSON, so such an entry, and a folder's whole content, is passed over too. A folder
// that cannot be opened or read is passed over and the walk goes on. Returns false only when
// `root` itself cannot be opened as a folder.
bool visitFiles(const std::filesystem::path& root, const std::function<void(const FoundFile&)>& visit);

}  // namespace zarnith::DirectoryWalk
